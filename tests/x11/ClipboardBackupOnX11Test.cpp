// The user's clipboard around an insertion, against a real owner on the X server: a screenshot
// of megabytes comes back byte for byte (read from its owner in INCR pieces), and the targets
// that are no data (those with side effects on the owner among them) are never asked for.
#include "X11DesktopFixture.h"

#include "desktop/StreamingTextOutputManager.h"
#include "platform/AccessibilityClient.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QTimer>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

std::optional<QByteArray> readClipboard(std::string target, std::chrono::milliseconds bound,
                                        const char *selection = "CLIPBOARD");

// Waits up to `bound` for the display's connection to have something to read.
void waitForInput(Display *display, std::chrono::milliseconds bound)
{
    if (XPending(display) > 0)
        return;
    pollfd fd {ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, int(bound.count()));
}

// Another program owning the clipboard, on a connection and a thread of its own (our main thread
// must go on serving Qt meanwhile): offers its data types and the targets that are no data, sends
// data larger than a piece in INCR pieces, and notes every target asked of it. A slow one (an
// image program encoding its screenshot on request) answers for an image only after its delay.
class ThreadedOwner
{
public:
    static constexpr std::size_t pieceBytes = 256 * 1024;

    // How a slow or broken owner behaves.
    struct Behaviour
    {
        bool answers = true;
        std::chrono::milliseconds targetsDelay {0};
        std::chrono::milliseconds textDelay {0};
        std::chrono::milliseconds imageDelay {0};
        // Listed, never sent.
        std::vector<std::string> neverSent;
        // An offer made on the fly, in INCR pieces: its size, and the size the INCR value
        // announces (-1: the true one).
        std::string generated;
        qint64 generatedBytes = 0;
        qint64 announcedBytes = -1;
        // Takes the clipboard back whenever another client takes it.
        bool takesItBack = false;
        // Its first answers for its text are empty, as a busy bridge's are.
        int emptyTextAnswers = 0;
        // The same for its image.
        int emptyImageAnswers = 0;
        // Between the pieces of its generated offer.
        std::chrono::milliseconds pieceDelay {0};
        // From losing the clipboard to taking it back (a guard's own pace).
        std::chrono::milliseconds retakeDelay {0};
        // The selection it owns: the clipboard, or the primary selection a terminal pastes.
        std::string selection = "CLIPBOARD";
        // A clipboard manager keeping the clipboard alive: whenever another client takes it, it
        // copies that client's text and serves it as its own.
        bool takesOverEveryText = false;
    };

    explicit ThreadedOwner(std::map<std::string, QByteArray> data, std::chrono::milliseconds imageDelay = 0ms)
        : ThreadedOwner(std::move(data), Behaviour {true, 0ms, 0ms, imageDelay, {}, {}, 0, -1, false})
    {
    }
    ThreadedOwner(std::map<std::string, QByteArray> data, Behaviour behaviour)
        : m_data(std::move(data))
        , m_imageDelay(behaviour.imageDelay)
        , m_behaviour(std::move(behaviour))
        , m_thread([this] { run(); })
    {
    }
    unsigned long window() const { return m_window; }
    int asked(const std::string &target)
    {
        const std::lock_guard lock(m_mutex);
        return int(std::count(m_requests.cbegin(), m_requests.cend(), target));
    }
    // Bytes of the generated offer sent so far.
    qint64 generatedSent() const { return m_generatedSent; }
    ~ThreadedOwner()
    {
        m_stop = true;
        m_thread.join();
    }
    bool owns() const { return m_owns; }
    int targetsAnswered() const { return m_targetsAnswered; }
    int takenBack() const { return m_takenBack; }
    int imagesAnswered() const { return m_imagesAnswered; }
    std::vector<std::string> requests()
    {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // The texts a manager took over, in order.
    std::vector<QByteArray> copies()
    {
        const std::lock_guard lock(m_mutex);
        return m_copies;
    }

private:
    struct Transfer
    {
        Window requestor;
        Atom property;
        Atom type;
        QByteArray data;
        qsizetype sent = 0;
    };

    void run()
    {
        Display *display = XOpenDisplay(nullptr);
        if (!display)
            return;
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        const Atom clipboard = XInternAtom(display, m_behaviour.selection.c_str(), False);
        const Atom targets = XInternAtom(display, "TARGETS", False);
        const Atom incr = XInternAtom(display, "INCR", False);
        std::vector<Atom> offered {targets};
        for (const auto &[name, bytes] : m_data)
            offered.push_back(XInternAtom(display, name.c_str(), False));
        if (!m_behaviour.generated.empty())
            offered.push_back(XInternAtom(display, m_behaviour.generated.c_str(), False));
        Window generatedTo = None;
        Atom generatedProperty = None;
        qint64 generatedLeft = 0;
        const QByteArray generatedPiece(qsizetype(pieceBytes), 'g');
        for (const char *noData : {"TIMESTAMP", "MULTIPLE", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY",
                                   "SAVE_TARGETS", "LENGTH", "PIXMAP"})
            offered.push_back(XInternAtom(display, noData, False));
        XSetSelectionOwner(display, clipboard, window, CurrentTime);
        m_owns = XGetSelectionOwner(display, clipboard) == window;
        m_window = window;
        std::vector<Transfer> transfers;
        while (!m_stop) {
            waitForInput(display, 50ms);
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == SelectionClear && m_behaviour.takesOverEveryText) {
                    // Copies the new owner's text (on a connection of its own) and serves it.
                    const std::optional<QByteArray> text = readClipboard("UTF8_STRING", 2000ms);
                    if (text && !text->isEmpty()) {
                        {
                            const std::lock_guard lock(m_mutex);
                            m_copies.push_back(*text);
                        }
                        m_data = {{"UTF8_STRING", *text}};
                        offered = {targets, XInternAtom(display, "UTF8_STRING", False)};
                        XSetSelectionOwner(display, clipboard, window, CurrentTime);
                        ++m_takenBack;
                    }
                } else if (event.type == SelectionClear && m_behaviour.takesItBack) {
                    // The user's program, busy, claims its clipboard again with a later time.
                    std::this_thread::sleep_for(m_behaviour.retakeDelay);
                    XSetSelectionOwner(display, clipboard, window, CurrentTime);
                    ++m_takenBack;
                } else if (event.type == SelectionRequest) {
                    const XSelectionRequestEvent &request = event.xselectionrequest;
                    char *name = XGetAtomName(display, request.target);
                    const std::string target = name ? name : "";
                    if (name)
                        XFree(name);
                    {
                        const std::lock_guard lock(m_mutex);
                        m_requests.push_back(target);
                    }
                    XEvent reply {};
                    reply.xselection.type = SelectionNotify;
                    reply.xselection.requestor = request.requestor;
                    reply.xselection.selection = request.selection;
                    reply.xselection.target = request.target;
                    reply.xselection.time = request.time;
                    reply.xselection.property = request.property;
                    const auto found = m_data.find(target);
                    if (!m_behaviour.answers
                        || std::find(m_behaviour.neverSent.cbegin(), m_behaviour.neverSent.cend(), target)
                            != m_behaviour.neverSent.cend())
                        continue;
                    if (found != m_data.end() && target.rfind("image/", 0) == 0)
                        std::this_thread::sleep_for(m_imageDelay);
                    if (request.target == targets)
                        std::this_thread::sleep_for(m_behaviour.targetsDelay);
                    else if (target.rfind("text/", 0) == 0 || target == "UTF8_STRING" || target == "STRING")
                        std::this_thread::sleep_for(m_behaviour.textDelay);
                    if (target == m_behaviour.generated) {
                        const long size = long(m_behaviour.announcedBytes >= 0 ? m_behaviour.announcedBytes
                                                                               : m_behaviour.generatedBytes);
                        XSelectInput(display, request.requestor, PropertyChangeMask);
                        XChangeProperty(display, request.requestor, request.property, incr, 32, PropModeReplace,
                                        reinterpret_cast<const unsigned char *>(&size), 1);
                        generatedTo = request.requestor;
                        generatedProperty = request.property;
                        generatedLeft = m_behaviour.generatedBytes;
                    } else if (request.target == targets) {
                        XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                                        reinterpret_cast<const unsigned char *>(offered.data()), int(offered.size()));
                    } else if (found != m_data.end() && std::size_t(found->second.size()) > pieceBytes) {
                        const long size = long(found->second.size());
                        XSelectInput(display, request.requestor, PropertyChangeMask);
                        XChangeProperty(display, request.requestor, request.property, incr, 32, PropModeReplace,
                                        reinterpret_cast<const unsigned char *>(&size), 1);
                        transfers.push_back({request.requestor, request.property, request.target, found->second});
                    } else if (found != m_data.end()) {
                        const bool text = target == "UTF8_STRING" || target.rfind("text/", 0) == 0;
                        const bool image = target.rfind("image/", 0) == 0;
                        const bool empty = (text && m_textAnswers++ < m_behaviour.emptyTextAnswers)
                            || (image && m_imageAnswers++ < m_behaviour.emptyImageAnswers);
                        XChangeProperty(display, request.requestor, request.property, request.target, 8,
                                        PropModeReplace,
                                        reinterpret_cast<const unsigned char *>(found->second.constData()),
                                        empty ? 0 : int(found->second.size()));
                    } else {
                        reply.xselection.property = None;
                    }
                    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
                    if (found != m_data.end() && target.rfind("image/", 0) == 0)
                        ++m_imagesAnswered;
                    if (request.target == targets)
                        ++m_targetsAnswered;
                } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete
                           && event.xproperty.window == generatedTo && event.xproperty.atom == generatedProperty) {
                    const qint64 piece = std::min<qint64>(qint64(pieceBytes), generatedLeft);
                    std::this_thread::sleep_for(m_behaviour.pieceDelay);
                    XChangeProperty(display, generatedTo, generatedProperty,
                                    XInternAtom(display, m_behaviour.generated.c_str(), False), 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char *>(generatedPiece.constData()), int(piece));
                    generatedLeft -= piece;
                    m_generatedSent += piece;
                    if (piece == 0)
                        generatedTo = None;
                } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
                    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
                        if (it->requestor != event.xproperty.window || it->property != event.xproperty.atom)
                            continue;
                        const qsizetype piece = std::min<qsizetype>(pieceBytes, it->data.size() - it->sent);
                        XChangeProperty(display, it->requestor, it->property, it->type, 8, PropModeReplace,
                                        reinterpret_cast<const unsigned char *>(it->data.constData() + it->sent),
                                        int(piece));
                        it->sent += piece;
                        // The empty piece that ends the transfer has gone too.
                        if (piece == 0)
                            transfers.erase(it);
                        break;
                    }
                }
            }
            XFlush(display);
        }
        XCloseDisplay(display);
    }

    std::map<std::string, QByteArray> m_data;
    std::chrono::milliseconds m_imageDelay;
    Behaviour m_behaviour;
    std::atomic<unsigned long> m_window {0};
    std::atomic<qint64> m_generatedSent {0};
    std::atomic<int> m_takenBack {0};
    int m_textAnswers = 0;
    int m_imageAnswers = 0;
    std::atomic<int> m_targetsAnswered {0};
    std::atomic<bool> m_stop {false};
    std::atomic<bool> m_owns {false};
    std::atomic<int> m_imagesAnswered {0};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<QByteArray> m_copies;
    std::thread m_thread;
};

// Another program pasting: the clipboard's data of one target, INCR pieces included, on a
// connection of its own; absent when it doesn't all come within the bound.
std::optional<QByteArray> readClipboard(std::string target, std::chrono::milliseconds bound, const char *selection)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const auto left = [&] {
        return std::max(
            0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    const Atom property = XInternAtom(display, "READ_BACK", False);
    const Atom incr = XInternAtom(display, "INCR", False);
    XConvertSelection(display, XInternAtom(display, selection, False), XInternAtom(display, target.c_str(), False),
                      property, window, CurrentTime);
    XFlush(display);
    // The property read whole, then deleted (which asks an INCR owner for the next piece).
    const auto take = [&](Atom *type) {
        QByteArray bytes;
        for (long offset = 0;;) {
            int format = 0;
            unsigned long items = 0;
            unsigned long after = 0;
            unsigned char *data = nullptr;
            XGetWindowProperty(display, window, property, offset, 1 << 20, False, AnyPropertyType, type, &format,
                               &items, &after, &data);
            const std::size_t unit = format == 32 ? sizeof(long) : std::size_t(format / 8);
            bytes.append(reinterpret_cast<const char *>(data), qsizetype(items * unit));
            offset += long(items * std::size_t(format / 8) / 4);
            if (data)
                XFree(data);
            if (after == 0 || items == 0)
                break;
        }
        XDeleteProperty(display, window, property);
        XFlush(display);
        return bytes;
    };
    std::optional<QByteArray> result;
    bool notified = false;
    bool incremental = false;
    QByteArray whole;
    while (left() > 0ms) {
        waitForInput(display, left());
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (!notified && event.type == SelectionNotify) {
                notified = true;
                if (event.xselection.property == None)
                    break;
                Atom type = None;
                const QByteArray bytes = take(&type);
                if (type != incr)
                    result = bytes;
                incremental = type == incr;
            } else if (incremental && event.type == PropertyNotify && event.xproperty.atom == property
                       && event.xproperty.state == PropertyNewValue) {
                Atom type = None;
                const QByteArray piece = take(&type);
                if (piece.isEmpty())
                    result = whole;
                whole += piece;
            }
        }
        if (result || (notified && !incremental))
            break;
    }
    XCloseDisplay(display);
    return result;
}

// The clipboard's data of one target as another program reads it, while our main thread goes on
// serving it.
std::optional<QByteArray> readClipboardMeanwhile(const std::string &target, const char *selection = "CLIPBOARD")
{
    auto reading
        = std::async(std::launch::async, [target, selection] { return readClipboard(target, 30s, selection); });
    if (!waitUntil([&] { return reading.wait_for(0s) == std::future_status::ready; }, 40s))
        return std::nullopt;
    return reading.get();
}

// The clipboard's PNG, read as another program reads it, is `png` byte for byte.
void expectImageBack(const QByteArray &png)
{
    auto reading = std::async(std::launch::async, [] { return readClipboard("image/png", 30s); });
    ASSERT_TRUE(waitUntil([&] { return reading.wait_for(0s) == std::future_status::ready; }, 40s));
    const std::optional<QByteArray> back = reading.get();
    ASSERT_TRUE(back.has_value()) << "nothing came back";
    EXPECT_EQ(back->size(), png.size());
    EXPECT_TRUE(*back == png) << "the image came back changed";
}

// A PNG of random pixels, so that it doesn't compress: about `bytes` long.
QByteArray noisePng(qsizetype bytes)
{
    const int side = int(std::sqrt(double(bytes) / 3.0));
    QImage image(side, side, QImage::Format_RGB32);
    QRandomGenerator random(42);
    for (int y = 0; y < side; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < side; ++x)
            line[x] = 0xff000000u | (random.generate() & 0xffffffu);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

class ClipboardBackupOnX11Test : public X11DesktopTest
{
protected:
    void SetUp() override
    {
        X11DesktopTest::SetUp();
        ASSERT_TRUE(receiver.start());
        focus(receiver);
        target = workspace.describe(receiver.window());
    }

    LineEditReceiver receiver;
    RunningApplication target;
    // Everything here shares a loaded machine: the bounds are no subject here.
    TextOutputManager output {pasteboard, keys, permissions, workspace, [] {
                                  TextOutputManager::Timings timings;
                                  timings.backupBound = 30s;
                                  timings.restoreBound = 20s;
                                  return timings;
                              }()};
};

TEST_F(ClipboardBackupOnX11Test, AScreenshotComesBackByteForByteAndNoSideEffectIsAskedFor)
{
    for (const qsizetype size : {qsizetype(2) * 1024 * 1024, qsizetype(6) * 1024 * 1024}) {
        SCOPED_TRACE(size);
        const QByteArray png = noisePng(size);
        ASSERT_GE(png.size(), size * 9 / 10);
        // A toolkit offers its image in every format it can encode; only the PNG is to be read.
        ThreadedOwner owner({{"image/png", png}, {"image/bmp", QByteArray("BM not to be read")}});
        ASSERT_TRUE(waitUntil([&] { return owner.owns(); }));
        ASSERT_TRUE(waitUntil([&] { return pasteboard.types().contains(QStringLiteral("image/png")); }));
        receiver.clear();

        EXPECT_TRUE(runTask(output.insertText(QStringLiteral("dictated words"), target), 60s));
        EXPECT_TRUE(receiver.waitForText(QStringLiteral("dictated words"))) << qPrintable(receiver.text());
        EXPECT_TRUE(waitUntil([&] { return !output.isBackupHeld(); }, 30s));

        expectImageBack(png);

        const std::vector<std::string> asked = owner.requests();
        EXPECT_NE(std::find(asked.cbegin(), asked.cend(), "image/png"), asked.cend());
        for (const char *never : {"DELETE", "INSERT_SELECTION", "INSERT_PROPERTY", "LENGTH", "PIXMAP", "MULTIPLE",
                                  "SAVE_TARGETS", "image/bmp"})
            EXPECT_EQ(std::find(asked.cbegin(), asked.cend(), never), asked.cend()) << never << " was asked for";
    }
}

// The longest time the main thread's event loop went without a turn while it ran.
class MainLoopGaps
{
public:
    MainLoopGaps()
    {
        m_tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_tick, &QTimer::timeout, [this] { m_longest = std::max(m_longest, m_sinceTurn.restart()); });
        m_sinceTurn.start();
        m_tick.start(2ms);
    }
    qint64 longest() const { return m_longest; }

private:
    QTimer m_tick;
    QElapsedTimer m_sinceTurn;
    qint64 m_longest = 0;
};

TEST_F(ClipboardBackupOnX11Test, ASlowOwnersImageIsBackedUpWhileTheMainThreadGoesOn)
{
    const QByteArray png = noisePng(qsizetype(2) * 1024 * 1024);
    // Longer than anyone would let the tray and the HUD freeze.
    constexpr auto encoding = 1500ms;
    ThreadedOwner owner({{"image/png", png}}, encoding);
    ASSERT_TRUE(waitUntil([&] { return owner.owns(); }));
    ASSERT_TRUE(waitUntil([&] { return pasteboard.types().contains(QStringLiteral("image/png")); }));
    receiver.clear();

    QElapsedTimer insertion;
    insertion.start();
    std::optional<MainLoopGaps> gaps;
    gaps.emplace();
    EXPECT_TRUE(runTask(output.insertText(QStringLiteral("dictated words"), target), 60s));
    const qint64 longest = gaps->longest();
    gaps.reset();
    std::printf("insertion over a slow owner's image took %lld ms; the main loop's longest gap: %lld ms\n",
                static_cast<long long>(insertion.elapsed()), static_cast<long long>(longest));
    // The owner's encoding was waited out, not on the main thread.
    EXPECT_GE(insertion.elapsed(), encoding.count());
    EXPECT_LT(longest, encoding.count() / 2);
    EXPECT_TRUE(receiver.waitForText(QStringLiteral("dictated words"))) << qPrintable(receiver.text());
    EXPECT_TRUE(waitUntil([&] { return !output.isBackupHeld(); }, 30s));

    expectImageBack(png);
}

TEST_F(ClipboardBackupOnX11Test, APasteboardGoneDuringTheReadGivesUpAtOnceAndTakesNothing)
{
    ThreadedOwner owner({{"image/png", noisePng(qsizetype(1024) * 1024)}}, 3s);
    ASSERT_TRUE(waitUntil([&] { return owner.owns(); }));
    auto own = std::make_unique<ClipboardPasteboard>(&connection, std::chrono::seconds(2));
    TextOutputManager ownManager(*own, keys, permissions, workspace, output.timings());
    QCoro::Task<TextOutputManager::ClipboardBackupToken> backup = ownManager.backupClipboard();
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<std::string> asked = owner.requests();
        return std::find(asked.cbegin(), asked.cend(), "image/png") != asked.cend();
    }));

    // As at quit: the read under way ends without waiting for the owner.
    own.reset();
    EXPECT_EQ(owner.imagesAnswered(), 0);
    const TextOutputManager::ClipboardBackupToken token = runTask(std::move(backup));
    EXPECT_FALSE(token.hasBackup());
}

// The clipboard's owner window now.
unsigned long clipboardOwner()
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return 0;
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
    XCloseDisplay(display);
    return owner;
}

// With the product's own timings: an owner that is slow but answers is waited for and its
// clipboard comes back whole; one that doesn't answer, or answers without its text, keeps its
// clipboard and the text is typed instead. Either way the text is in the field exactly once.
TEST_F(ClipboardBackupOnX11Test, EverySlowOrBrokenOwnerKeepsWhatTheUserCopied)
{
    using Behaviour = ThreadedOwner::Behaviour;
    const QByteArray text("the user's words");
    const QByteArray png = noisePng(qsizetype(200) * 1024);
    struct Case
    {
        const char *name;
        std::map<std::string, QByteArray> data;
        Behaviour behaviour;
        // Whether the clipboard was taken (then restored) or left with its owner.
        bool taken;
    };
    const Case cases[] = {
        {"never answers", {{"UTF8_STRING", text}}, Behaviour {false, 0ms, 0ms, 0ms, {}, {}, 0, -1, false}, false},
        {"targets after 0.4 s", {{"UTF8_STRING", text}}, Behaviour {true, 400ms, 0ms, 0ms, {}, {}, 0, -1, false}, true},
        {"text after 0.4 s", {{"UTF8_STRING", text}}, Behaviour {true, 0ms, 400ms, 0ms, {}, {}, 0, -1, false}, true},
        {"targets but never the text",
         {{"UTF8_STRING", text}},
         Behaviour {true, 0ms, 0ms, 0ms, {"UTF8_STRING"}, {}, 0, -1, false},
         false},
        {"an empty text",
         {{"UTF8_STRING", QByteArray("")}},
         Behaviour {true, 0ms, 0ms, 0ms, {}, {}, 0, -1, false},
         false},
        // A zero-length answer (a null array once read) is still an answer: asked again.
        {"an empty first answer",
         {{"UTF8_STRING", text}},
         Behaviour {true, 0ms, 0ms, 0ms, {}, {}, 0, -1, false, 1},
         true},
        // An editor encoding a large screenshot under load.
        {"a PNG after 1.5 s", {{"image/png", png}}, Behaviour {true, 0ms, 0ms, 1500ms, {}, {}, 0, -1, false}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ThreadedOwner owner(c.data, c.behaviour);
        ASSERT_TRUE(waitUntil([&] { return owner.owns(); }));
        ASSERT_TRUE(receiver.clear());
        ASSERT_TRUE(receiver.waitForText(QString()));

        // The application's own manager: its timings, its bounds.
        EXPECT_TRUE(runTask(manager.insertText(QStringLiteral("dictated words"), target), 60s));
        EXPECT_TRUE(receiver.waitForText(QStringLiteral("dictated words"))) << qPrintable(receiver.text());
        EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, 30s));

        if (!c.taken) {
            EXPECT_EQ(clipboardOwner(), owner.window()) << "the clipboard was taken";
        }
        if (c.behaviour.answers && c.behaviour.neverSent.empty()) {
            const auto &[type, bytes] = *c.data.begin();
            const std::optional<QByteArray> back = readClipboardMeanwhile(type);
            ASSERT_TRUE(back.has_value());
            EXPECT_TRUE(*back == bytes) << back->size() << " bytes came back of " << bytes.size();
        }
        // The field held only the text the whole time: a moment later it still does.
        EXPECT_TRUE(receiver.waitForText(QStringLiteral("dictated words"), 500ms));
        if (QByteArray(c.name) == "an empty text") {
            // Asked again before it counted as never sent.
            EXPECT_GE(owner.asked("UTF8_STRING"), 3);
        }
    }
}

// The kernel's count of the largest the process has been since it was reset.
qint64 peakResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

void resetPeakResident()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// An offer larger than a backup keeps is refused before its bytes: at the size the INCR transfer
// announces, or, when the announcement is short of the truth, at the bound.
TEST_F(ClipboardBackupOnX11Test, AnOfferLargerThanTheBoundIsNotReadWhole)
{
    using Behaviour = ThreadedOwner::Behaviour;
    constexpr qint64 offer = qint64(480) * 1024 * 1024;
    constexpr qint64 bound = TextOutputManager::maximumBackupBytes;
    struct Case
    {
        const char *name;
        qint64 announced;
        // The most of it the owner may send (one piece more than is read: the owner answers the
        // end of our reader's window with one), and of our memory that may grow meanwhile.
        qint64 sentAtMost;
        qint64 growthAtMostKiB;
    };
    const Case cases[] = {
        {"announced whole", -1, qint64(ThreadedOwner::pieceBytes), 32 * 1024},
        {"announced short of it", qint64(1024) * 1024, bound + qint64(ThreadedOwner::pieceBytes) * 4,
         (bound / 1024) + 48 * 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ThreadedOwner owner({{"UTF8_STRING", QByteArray("words")}},
                            Behaviour {true, 0ms, 0ms, 0ms, {}, "image/png", offer, c.announced, false});
        ASSERT_TRUE(waitUntil([&] { return owner.owns(); }));
        ASSERT_TRUE(receiver.clear());
        ASSERT_TRUE(receiver.waitForText(QString()));
        resetPeakResident();
        const qint64 before = peakResidentKiB();

        EXPECT_TRUE(runTask(manager.insertText(QStringLiteral("dictated words"), target), 120s));
        const qint64 peak = peakResidentKiB();
        std::printf("%s: %lld MiB of the 480 MiB offer sent; peak resident %lld MiB -> %lld MiB\n", c.name,
                    static_cast<long long>(owner.generatedSent() / (1024 * 1024)),
                    static_cast<long long>(before / 1024), static_cast<long long>(peak / 1024));
        EXPECT_LE(owner.generatedSent(), c.sentAtMost);
        EXPECT_LE(peak - before, c.growthAtMostKiB);
        EXPECT_TRUE(receiver.waitForText(QStringLiteral("dictated words"))) << qPrintable(receiver.text());
        EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, 30s));
        EXPECT_EQ(clipboardOwner(), owner.window()) << "the clipboard was taken";
        const std::optional<QByteArray> text = readClipboardMeanwhile("UTF8_STRING");
        EXPECT_EQ(text.value_or(QByteArray()), QByteArray("words"));
    }
}

// The user's program takes its clipboard back from our text (its claim bears a later time than
// Qt's, as a busy program's late copy does): the paste chord never goes to paste the user's
// clipboard into the field, whether the owner is back before our write is checked or only before
// the chord.
TEST_F(ClipboardBackupOnX11Test, WhenTheUsersProgramKeepsTheClipboardTheFieldNeverGetsIt)
{
    // A whole insertion while an owner takes its clipboard back each time it loses it.
    const QByteArray secret("password 1234");
    ThreadedOwner owner({{"UTF8_STRING", secret}}, ThreadedOwner::Behaviour {true, 0ms, 0ms, 0ms, {}, {}, 0, -1, true});
    ASSERT_TRUE(waitUntil([&] { return owner.owns(); }));
    ASSERT_TRUE(receiver.clear());
    ASSERT_TRUE(receiver.waitForText(QString()));
    EXPECT_TRUE(runTask(manager.insertText(QStringLiteral("dictated words"), target), 60s));
    EXPECT_TRUE(receiver.waitForText(QStringLiteral("dictated words"))) << qPrintable(receiver.text());
    EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, 30s));
    EXPECT_TRUE(receiver.waitForText(QStringLiteral("dictated words"), 500ms));
    EXPECT_FALSE(receiver.text().contains(QString::fromUtf8(secret)));
    EXPECT_EQ(readClipboardMeanwhile("UTF8_STRING").value_or(QByteArray()), secret);
}

// The clipboard's text now, as another program reads it.
QByteArray clipboardText() { return readClipboardMeanwhile("UTF8_STRING").value_or(QByteArray("(nothing)")); }

// An owner's answer that comes after its read gave up lands nowhere: the reads that follow, of
// owners that answer at once, each get their own answer.
TEST_F(ClipboardBackupOnX11Test, ALateAnswerToAnEarlierReadIsNeverTakenForTheNextOnes)
{
    using Behaviour = ThreadedOwner::Behaviour;
    {
        ThreadedOwner slow({{"UTF8_STRING", QByteArray("slow owner's")}},
                           Behaviour {true, 400ms, 0ms, 0ms, {}, {}, 0, -1, false});
        ASSERT_TRUE(waitUntil([&] { return slow.owns(); }));
        // As the press's context read: a short deadline.
        EXPECT_EQ(runTask(pasteboard.readTypes(250ms)).end, Pasteboard::ReadEnd::noAnswer);
        ASSERT_TRUE(waitUntil([&] { return slow.targetsAnswered() >= 1; }));
    }
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QByteArray words = "quick owner " + QByteArray::number(i);
        ThreadedOwner quick({{"UTF8_STRING", words}});
        ASSERT_TRUE(waitUntil([&] { return quick.owns(); }));
        const Pasteboard::TypesRead types = runTask(pasteboard.readTypes(250ms));
        EXPECT_EQ(types.end, Pasteboard::ReadEnd::answered);
        EXPECT_TRUE(types.types.contains(QStringLiteral("text/plain")));
        const Pasteboard::DataRead text = runTask(pasteboard.readData(QStringLiteral("text/plain"), 250ms, 1 << 20));
        EXPECT_EQ(text.end, Pasteboard::ReadEnd::answered);
        EXPECT_EQ(text.data, words);
    }
}

// The backup's bound holds for an INCR transfer however steadily its pieces come: the text goes
// in by then, and the owner keeps its clipboard.
TEST_F(ClipboardBackupOnX11Test, AnIncrTransferEndsAtTheBackupsBound)
{
    using Behaviour = ThreadedOwner::Behaviour;
    Behaviour slowPieces {true, 0ms, 0ms, 0ms, {}, "image/png", qint64(4) * 1024 * 1024, -1, false};
    // 16 pieces, 0.6 s apart: 9.6 s in all.
    slowPieces.pieceDelay = 600ms;
    ThreadedOwner owner({{"UTF8_STRING", QByteArray("words")}}, slowPieces);
    ASSERT_TRUE(waitUntil([&] { return owner.owns(); }));
    ASSERT_TRUE(receiver.clear());
    ASSERT_TRUE(receiver.waitForText(QString()));
    QElapsedTimer insertion;
    insertion.start();
    EXPECT_TRUE(runTask(manager.insertText(QStringLiteral("dictated words"), target), 60s));
    std::printf("insertion over an INCR transfer of 9.6 s took %lld ms (the backup's bound: %lld ms)\n",
                static_cast<long long>(insertion.elapsed()),
                static_cast<long long>(manager.timings().backupBound.count()));
    EXPECT_LT(insertion.elapsed(), 7000);
    EXPECT_TRUE(receiver.waitForText(QStringLiteral("dictated words"))) << qPrintable(receiver.text());
    EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, 30s));
    EXPECT_EQ(clipboardOwner(), owner.window()) << "the clipboard was taken";
}

// Every type's empty first answer (a bridge's, giving up on its owner) is asked again: an image
// comes back, never an empty clipboard.
TEST_F(ClipboardBackupOnX11Test, AnImageWhoseFirstAnswerIsEmptyIsAskedAgainAndComesBack)
{
    using Behaviour = ThreadedOwner::Behaviour;
    const QByteArray png = noisePng(qsizetype(100) * 1024);
    ASSERT_LT(std::size_t(png.size()), ThreadedOwner::pieceBytes);
    Behaviour firstEmpty {true, 0ms, 0ms, 0ms, {}, {}, 0, -1, false};
    firstEmpty.emptyImageAnswers = 1;
    ThreadedOwner owner({{"image/png", png}}, firstEmpty);
    ASSERT_TRUE(waitUntil([&] { return owner.owns(); }));
    ASSERT_TRUE(receiver.clear());
    EXPECT_TRUE(runTask(manager.insertText(QStringLiteral("dictated words"), target), 60s));
    EXPECT_TRUE(receiver.waitForText(QStringLiteral("dictated words"))) << qPrintable(receiver.text());
    EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, 30s));
    expectImageBack(png);
}

// The user copies while the backup is still read from the previous owner: the newest copy is
// what the clipboard holds afterwards, never the older one read before it.
TEST_F(ClipboardBackupOnX11Test, ACopyMadeWhileTheBackupIsReadIsWhatComesBack)
{
    const QByteArray png = noisePng(qsizetype(100) * 1024);
    ThreadedOwner older({{"UTF8_STRING", QByteArray("older copy")}, {"image/png", png}}, 1000ms);
    ASSERT_TRUE(waitUntil([&] { return older.owns(); }));
    ASSERT_TRUE(receiver.clear());
    QCoro::Task<bool> insertion = manager.insertText(QStringLiteral("dictated words"), target);
    ASSERT_TRUE(waitUntil([&] { return older.asked("image/png") > 0; }));
    ThreadedOwner newest({{"UTF8_STRING", QByteArray("newest copy")}});
    ASSERT_TRUE(waitUntil([&] { return newest.owns(); }));
    EXPECT_TRUE(runTask(std::move(insertion), 60s));
    EXPECT_TRUE(receiver.waitForText(QStringLiteral("dictated words"))) << qPrintable(receiver.text());
    EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, 30s));
    EXPECT_EQ(clipboardText(), QByteArray("newest copy"));
}

// A stream's bursts go on after the user copied something: the copy is neither written over by
// the next burst nor restored over at the end, and the rest of the text is typed.
TEST_F(ClipboardBackupOnX11Test, ACopyMadeDuringAStreamIsNeitherWrittenOverNorRestoredOver)
{
    ThreadedOwner older({{"UTF8_STRING", QByteArray("older copy")}});
    ASSERT_TRUE(waitUntil([&] { return older.owns(); }));
    ASSERT_TRUE(receiver.clear());
    NullAccessibilityClient accessibility;
    auto stream = std::make_shared<StreamingTextOutputManager>(target, std::nullopt, manager, accessibility, workspace);
    stream->start();
    stream->append(QStringLiteral("one"));
    ASSERT_TRUE(waitUntil([&] { return stream->totalInsertedText() == QStringLiteral("one"); }, 20s));
    ThreadedOwner newest({{"UTF8_STRING", QByteArray("newest copy")}});
    ASSERT_TRUE(waitUntil([&] { return newest.owns(); }));
    stream->append(QStringLiteral(" two"));
    ASSERT_TRUE(waitUntil(
        [&] { return stream->totalInsertedText() == QStringLiteral("one two") || !stream->allTextInserted(); }, 20s));
    runTask(stream->finish(), 30s);
    EXPECT_TRUE(stream->allTextInserted());
    EXPECT_TRUE(receiver.waitForText(QStringLiteral("one two"))) << qPrintable(receiver.text());
    EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, 30s));
    EXPECT_EQ(clipboardText(), QByteArray("newest copy"));
}

// A program that reads the paste on an X connection of its own, besides its window's.
class SecondConnectionReader : public LineEditReceiver
{
public:
    bool start(const QString &delay)
    {
        return X11Client::start(QStringLiteral(QUILL_X11_DELAYED_PASTE_READER),
                                {delay, QStringLiteral("second-connection")});
    }
};

// A clipboard guard (a program that takes its clipboard back whenever it loses it, at its own
// pace) and a target that fetches at its own: the field only ever gets the dictated words, and
// the guard keeps its clipboard. Once seen, the guard is typed for at once. (The late reader
// shows only what it fetched; the line edit shows the typed words too.)
TEST_F(ClipboardBackupOnX11Test, AGuardsClipboardNeverGoesIntoTheField)
{
    using Behaviour = ThreadedOwner::Behaviour;
    const QByteArray secret("password 1234");
    const QString words = QStringLiteral("first words second");
    for (const auto retake : {0ms, 100ms, 200ms}) {
        for (const char *fetch : {"field", "0", "150"}) {
            SCOPED_TRACE(std::to_string(retake.count()) + " ms to retake, target " + fetch);
            Behaviour guarding {true, 0ms, 0ms, 0ms, {}, {}, 0, -1, true};
            guarding.retakeDelay = retake;
            ThreadedOwner guard({{"UTF8_STRING", secret}}, guarding);
            ASSERT_TRUE(waitUntil([&] { return guard.owns(); }));
            const bool field = QByteArray(fetch) == "field";
            DelayedPasteReader reader;
            if (field) {
                ASSERT_TRUE(receiver.clear());
                ASSERT_TRUE(receiver.waitForText(QString()));
                focus(receiver);
            } else {
                ASSERT_TRUE(reader.startWithDelay(QString::fromLatin1(fetch)));
                focus(reader);
            }
            LineEditReceiver &into = field ? receiver : reader;
            const RunningApplication app = workspace.describe(into.window());
            TextOutputManager fresh(pasteboard, keys, permissions, workspace);
            for (const QString &part : {QStringLiteral("first words"), QStringLiteral(" second")}) {
                EXPECT_TRUE(runTask(fresh.insertText(part, app), 60s)) << qPrintable(part);
                EXPECT_TRUE(waitUntil([&] { return !fresh.isBackupHeld(); }, 30s));
            }
            if (field) {
                EXPECT_TRUE(receiver.waitForText(words, 10s)) << qPrintable(receiver.text());
            }
            // A late fetch would still show.
            EXPECT_FALSE(into.waitForText(QStringLiteral("never this"), 500ms));
            EXPECT_FALSE(into.text().contains(QString::fromUtf8(secret))) << qPrintable(into.text());
            EXPECT_TRUE(words.startsWith(into.text())) << qPrintable(into.text());
            EXPECT_EQ(clipboardText(), secret);
        }
    }
}

// A guard that retakes within 30 ms during a stream: the bursts are typed, and the stream, whose
// text went in whole, says so.
TEST_F(ClipboardBackupOnX11Test, AStreamTypedInFullPastAGuardCountsAsInserted)
{
    using Behaviour = ThreadedOwner::Behaviour;
    Behaviour guarding {true, 0ms, 0ms, 0ms, {}, {}, 0, -1, true};
    guarding.retakeDelay = 30ms;
    ThreadedOwner guard({{"UTF8_STRING", QByteArray("password 1234")}}, guarding);
    ASSERT_TRUE(waitUntil([&] { return guard.owns(); }));
    ASSERT_TRUE(receiver.clear());
    NullAccessibilityClient accessibility;
    TextOutputManager fresh(pasteboard, keys, permissions, workspace);
    auto stream = std::make_shared<StreamingTextOutputManager>(target, std::nullopt, fresh, accessibility, workspace);
    stream->start();
    const QStringList pieces {QStringLiteral("Streamed"), QStringLiteral(" past"), QStringLiteral(" a guard.")};
    const QString handed = pieces.join(QString());
    ASSERT_TRUE(appendPieceByPiece(*stream, pieces));
    runTask(stream->finish(), 30s);
    EXPECT_TRUE(stream->allTextInserted());
    EXPECT_EQ(stream->totalInsertedText(), handed);
    EXPECT_TRUE(receiver.waitForText(handed)) << qPrintable(receiver.text());
    EXPECT_FALSE(receiver.text().contains(QStringLiteral("password")));
    EXPECT_TRUE(waitUntil([&] { return !fresh.isBackupHeld(); }, 30s));
    EXPECT_EQ(clipboardText(), QByteArray("password 1234"));
}

// A sandboxed program's window names a process of its own namespace (_NET_WM_PID); its paste,
// read on another connection of the same program, still counts, as both sides come from the
// server's X-Resource answer.
TEST_F(ClipboardBackupOnX11Test, ASandboxedProgramsPasteCounts)
{
    ThreadedOwner owner({{"UTF8_STRING", QByteArray("user's copy")}});
    ASSERT_TRUE(waitUntil([&] { return owner.owns(); }));
    SecondConnectionReader reader;
    ASSERT_TRUE(reader.start(QStringLiteral("0")));
    // As in the program's own process namespace.
    const unsigned long namespacePid = 2;
    Display *display = connection.display();
    XChangeProperty(display, reader.window(), XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char *>(&namespacePid), 1);
    XSync(display, False);
    focus(reader);
    const RunningApplication app = workspace.describe(reader.window());
    EXPECT_TRUE(runTask(manager.insertText(QStringLiteral("sandboxed"), app), 60s)) << "not counted as in";
    EXPECT_TRUE(reader.waitForText(QStringLiteral("sandboxed"))) << qPrintable(reader.text());
    EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, 30s));
    EXPECT_EQ(clipboardText(), QByteArray("user's copy"));
}

// Two insertions at once (Paste Last during a dictation's, into a target that fetches late):
// they take turns, so each text goes in once, in order, and the user's copy comes back.
TEST_F(ClipboardBackupOnX11Test, TwoInsertionsAtOnceEachPasteTheirOwnTextOnce)
{
    ThreadedOwner owner({{"UTF8_STRING", QByteArray("user's copy")}});
    ASSERT_TRUE(waitUntil([&] { return owner.owns(); }));
    DelayedPasteReader reader;
    ASSERT_TRUE(reader.startWithDelay(QStringLiteral("300")));
    focus(reader);
    const RunningApplication app = workspace.describe(reader.window());
    QCoro::Task<bool> first = manager.insertText(QStringLiteral("one "), app);
    QCoro::Task<bool> second = manager.insertText(QStringLiteral("two"), app);
    EXPECT_TRUE(runTask(std::move(first), 60s));
    EXPECT_TRUE(runTask(std::move(second), 60s));
    EXPECT_TRUE(reader.waitForText(QStringLiteral("one two"), 10s)) << qPrintable(reader.text());
    EXPECT_FALSE(reader.waitForText(QStringLiteral("never this"), 500ms));
    EXPECT_EQ(reader.text(), QStringLiteral("one two"));
    EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, 30s));
    EXPECT_EQ(clipboardText(), QByteArray("user's copy"));
}

// After an insertion whose text didn't take the clipboard (a guard took it back), the next
// backup reads the new owner off the main thread: one that answers gets its copy back, one that
// never answers keeps its clipboard; the main loop turns meanwhile.
TEST_F(ClipboardBackupOnX11Test, AfterATextThatWasNotTakenTheNextOwnerIsReadOffTheMainThread)
{
    using Behaviour = ThreadedOwner::Behaviour;
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "an owner that answers" : "an owner that never answers");
        qint64 duringGuard = 0;
        {
            ThreadedOwner guard({{"UTF8_STRING", QByteArray("password 1234")}},
                                Behaviour {true, 0ms, 0ms, 0ms, {}, {}, 0, -1, true});
            ASSERT_TRUE(waitUntil([&] { return guard.owns(); }));
            ASSERT_TRUE(receiver.clear());
            MainLoopGaps gaps;
            EXPECT_TRUE(runTask(manager.insertText(QStringLiteral("typed"), target), 60s));
            duringGuard = gaps.longest();
            EXPECT_TRUE(receiver.waitForText(QStringLiteral("typed"))) << qPrintable(receiver.text());
            EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, 30s));
        }
        ThreadedOwner owner({{"UTF8_STRING", QByteArray("user's copy")}},
                            Behaviour {answers, 0ms, 0ms, 0ms, {}, {}, 0, -1, false});
        ASSERT_TRUE(waitUntil([&] { return owner.owns(); }));
        ASSERT_TRUE(receiver.clear());
        ASSERT_TRUE(receiver.waitForText(QString()));
        qint64 longest = 0;
        // The main loop turns while the silent owner holds a request it never answers: a read of
        // it on the main thread would hold the loop until the read gave up. Told by events, not
        // by a length of time a loaded machine can exceed.
        bool turnedWhileAsked = false;
        {
            MainLoopGaps gaps;
            QTimer tick;
            QObject::connect(&tick, &QTimer::timeout,
                             [&] { turnedWhileAsked = turnedWhileAsked || owner.asked("TARGETS") > 0; });
            tick.start(2ms);
            EXPECT_TRUE(runTask(manager.insertText(QStringLiteral("dictated words"), target), 60s));
            longest = gaps.longest();
        }
        std::printf("%s after a text not taken: the main loop's longest gap %lld ms (%lld ms during the guard's)\n",
                    answers ? "an owner that answers" : "a silent owner", static_cast<long long>(longest),
                    static_cast<long long>(duringGuard));
        if (!answers) {
            EXPECT_TRUE(turnedWhileAsked) << "the owner's clipboard was read on the main thread";
        }
        EXPECT_LT(duringGuard, manager.timings().backupBound.count() / 4);
        EXPECT_TRUE(receiver.waitForText(QStringLiteral("dictated words"))) << qPrintable(receiver.text());
        EXPECT_TRUE(waitUntil([&] { return !manager.isBackupHeld(); }, 30s));
        if (answers) {
            EXPECT_EQ(clipboardText(), QByteArray("user's copy"));
        } else {
            EXPECT_EQ(clipboardOwner(), owner.window()) << "the clipboard was taken";
        }
    }
}

// A terminal's Shift+Insert pastes the primary selection. Another program's selection, newer
// than our claim at the chord (a program that takes it back whenever it loses it, at its own
// pace), never goes in: xterm gets the dictated words alone, typed where the selection can't be
// ours, and the user's selection is the primary one afterwards.
TEST_F(ClipboardBackupOnX11Test, ATerminalNeverPastesTheUsersOwnSelection)
{
    using Behaviour = ThreadedOwner::Behaviour;
    TerminalReceiver xterm;
    ASSERT_TRUE(xterm.start(QStringLiteral("xterm"))) << "xterm is needed";
    const RunningApplication terminal = workspace.describe(xterm.window());
    ASSERT_NE(terminal.window, 0U);
    ThreadedOwner copy({{"UTF8_STRING", QByteArray("user's copy")}});
    ASSERT_TRUE(waitUntil([&] { return copy.owns(); }));
    const QByteArray selected("rm -rf ~/selected");
    // No retake: an owner that keeps what it lost, whose selection is given back.
    for (const std::optional<std::chrono::milliseconds> retake :
         {std::optional<std::chrono::milliseconds>(), std::optional(0ms), std::optional(30ms), std::optional(100ms),
          std::optional(200ms)}) {
        SCOPED_TRACE(retake ? std::to_string(retake->count()) + " ms to retake" : std::string("kept"));
        Behaviour selecting {true, 0ms, 0ms, 0ms, {}, {}, 0, -1, retake.has_value()};
        selecting.retakeDelay = retake.value_or(0ms);
        selecting.selection = "PRIMARY";
        ThreadedOwner selection({{"UTF8_STRING", selected}}, selecting);
        ASSERT_TRUE(waitUntil([&] { return selection.owns(); }));
        ASSERT_TRUE(runTask(workspace.activate(terminal)));
        ASSERT_TRUE(waitUntil([&] { return workspace.isActive(terminal); }));
        const QByteArray before = xterm.typed();
        QByteArray expected = before;
        TextOutputManager fresh(pasteboard, keys, permissions, workspace);
        for (const QString &part : {QStringLiteral("echo first"), QStringLiteral(" second;")}) {
            EXPECT_TRUE(runTask(fresh.insertText(part, terminal), 60s)) << qPrintable(part);
            expected += part.toUtf8();
            EXPECT_TRUE(waitUntil([&] { return !fresh.isBackupHeld(); }, 30s));
        }
        QByteArray typed;
        waitUntil([&] {
            typed = xterm.typed();
            return typed == expected;
        });
        // A late paste would still show.
        EXPECT_FALSE(xterm.waitForTyped(expected + "never this", 500ms));
        typed = xterm.typed().mid(before.size());
        EXPECT_EQ(typed, expected.mid(before.size()));
        EXPECT_FALSE(typed.contains(selected)) << typed.constData();
        EXPECT_EQ(readClipboardMeanwhile("UTF8_STRING", "PRIMARY").value_or("(nothing)"), selected);
        EXPECT_EQ(clipboardText(), QByteArray("user's copy"));
    }
}

// A clipboard manager that takes over every new owner's text (as the ones that keep the clipboard
// alive after its owner quits do) holds the user's copy, and takes each of our writes over too.
// It serves our own text, so it is no guard: the field gets the words pasted, never typed, and
// the user's copy goes back over the manager after each insertion, whole and streamed, every
// time. The main loop's longest gap is printed (the look at what the manager serves is off the
// main thread).
TEST_F(ClipboardBackupOnX11Test, AManagerTakingOverEveryTextGetsTheUsersCopyBackEachTime)
{
    using Behaviour = ThreadedOwner::Behaviour;
    Behaviour managing {true, 0ms, 0ms, 0ms, {}, {}, 0, -1, false};
    managing.takesOverEveryText = true;
    ThreadedOwner clipboardManager({{"UTF8_STRING", QByteArray("user's copy")}}, managing);
    ASSERT_TRUE(waitUntil([&] { return clipboardManager.owns(); }));
    TextOutputManager fresh(pasteboard, keys, permissions, workspace);
    NullAccessibilityClient accessibility;
    QString expected;
    qint64 longest = 0;
    for (const bool streamed : {false, true, false}) {
        SCOPED_TRACE(streamed ? "streamed" : "whole");
        MainLoopGaps gaps;
        if (!streamed) {
            expected += QStringLiteral("whole words ");
            EXPECT_TRUE(runTask(fresh.insertText(QStringLiteral("whole words "), target), 60s));
        } else {
            auto stream
                = std::make_shared<StreamingTextOutputManager>(target, std::nullopt, fresh, accessibility, workspace);
            stream->start();
            const QStringList pieces {QStringLiteral("streamed"), QStringLiteral(" words ")};
            ASSERT_TRUE(appendPieceByPiece(*stream, pieces));
            runTask(stream->finish(), 30s);
            EXPECT_TRUE(stream->allTextInserted());
            expected += pieces.join(QString());
        }
        EXPECT_TRUE(receiver.waitForText(expected, 10s)) << qPrintable(receiver.text());
        EXPECT_TRUE(waitUntil([&] { return !fresh.isBackupHeld(); }, 30s));
        longest = std::max(longest, gaps.longest());
        EXPECT_TRUE(waitUntil([&] { return clipboardText() == QByteArray("user's copy"); }, 10s))
            << clipboardText().constData();
    }
    EXPECT_FALSE(receiver.text().contains(QStringLiteral("user's copy")));
    std::printf("A manager taking over every text: the main loop's longest gap during the insertions %lld ms\n",
                static_cast<long long>(longest));
}

// Our text is marked transient while it is on offer (the mark managers honour to keep it out of
// their history); the user's copy that goes back carries no mark.
TEST_F(ClipboardBackupOnX11Test, OurTextCarriesTheTransientMarkAndTheRestoreDoesNot)
{
    ThreadedOwner owner({{"UTF8_STRING", QByteArray("user's copy")}});
    ASSERT_TRUE(waitUntil([&] { return owner.owns(); }));
    // The restore long after the fetch, so that another program reads our text meanwhile.
    TextOutputManager slow(pasteboard, keys, permissions, workspace, {50ms, 30ms, 20000ms, 30000ms});
    EXPECT_TRUE(runTask(slow.insertText(QStringLiteral("marked"), target), 60s));
    // On connections of their own, while our main thread serves them.
    auto reading = std::async(std::launch::async, [] {
        return std::pair {readClipboard("x-kde-passwordManagerHint", 5000ms), readClipboard("UTF8_STRING", 5000ms)};
    });
    ASSERT_TRUE(waitUntil([&] { return reading.wait_for(0ms) == std::future_status::ready; }, 20s));
    const auto [mark, text] = reading.get();
    slow.restorePendingNow();
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(*mark, QByteArray("secret"));
    EXPECT_EQ(text.value_or(QByteArray()), QByteArray("marked"));
    EXPECT_EQ(clipboardText(), QByteArray("user's copy"));
    EXPECT_FALSE(readClipboard("x-kde-passwordManagerHint", 2000ms).has_value());
}

// A typed insertion holds its turn until its last run: a paste queued behind it (the clipboard
// free again by then) lands after all of the typed text, never between two of its runs (XTest
// types characters without a key in runs a second apart).
TEST_F(ClipboardBackupOnX11Test, APasteQueuedBehindATypingLandsAfterItsLastRun)
{
    using Behaviour = ThreadedOwner::Behaviour;
    QString greek;
    for (int i = 0; i < 60; ++i)
        greek += QChar(0x03B1 + i % 24);
    ASSERT_TRUE(receiver.clear());
    ASSERT_TRUE(receiver.waitForText(QString()));
    std::optional<ThreadedOwner> silent;
    silent.emplace(std::map<std::string, QByteArray> {{"UTF8_STRING", QByteArray("user's copy")}},
                   Behaviour {false, 0ms, 0ms, 0ms, {}, {}, 0, -1, false});
    ASSERT_TRUE(waitUntil([&] { return silent->owns(); }));
    TextOutputManager::Timings timings;
    timings.backupBound = 500ms;
    TextOutputManager queued(pasteboard, keys, permissions, workspace, timings);
    QCoro::Task<bool> typed = queued.insertText(greek, target);
    ASSERT_TRUE(waitUntil([&] { return !receiver.text().isEmpty(); }, 30s));
    // The user copies in a program that answers while the first run is in.
    silent.reset();
    ThreadedOwner owner({{"UTF8_STRING", QByteArray("user's copy")}});
    ASSERT_TRUE(waitUntil([&] { return owner.owns(); }));
    QCoro::Task<bool> pasted = queued.insertText(QStringLiteral(" then pasted"), target);
    EXPECT_TRUE(runTask(std::move(typed), 60s));
    EXPECT_TRUE(runTask(std::move(pasted), 60s));
    EXPECT_TRUE(receiver.waitForText(greek + QStringLiteral(" then pasted"), 10s)) << qPrintable(receiver.text());
    EXPECT_TRUE(waitUntil([&] { return !queued.isBackupHeld(); }, 30s));
    EXPECT_EQ(clipboardText(), QByteArray("user's copy"));
}

} // namespace
} // namespace quill::test
