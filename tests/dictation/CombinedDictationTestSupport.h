// Backend dictations against the fake web service: the real transport, upload client,
// controller and view model; a fake microphone, a target document that typed bursts and
// Backspaces change, and the service's events on both carriers.
#pragma once

#include "DictationTestSupport.h"

#include "dictation/TaskHelpers.h"
#include "service/AuthenticationManager.h"
#include "service/QuillbendAPIClient.h"
#include "service/StreamingDictationTransport.h"
#include "service/WavEncoder.h"
#include "settings/Graphemes.h"

#include "support/FakeSecretStore.h"
#include "support/FakeWebService.h"
#include "support/ScopedEnvironment.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

namespace quill::test {

// The target application's text as its user sees it.
struct FakeDocument
{
    QString text;
    int backspaces = 0;
    // Backspaces reach it only while it is the active window.
    bool active = true;

    // Counts in graphemes, not code units, and clamps at empty; e.g. text "héllo" with count 2
    // keeps 3 graphemes, giving "hél", while count 9 leaves "". An inactive document or a
    // non-positive count changes nothing and returns false.
    bool deleteBackward(int count)
    {
        if (!active || count <= 0)
            return false;
        backspaces += count;
        const qsizetype keep = std::max<qsizetype>(0, graphemeCount(text) - count);
        text = graphemePrefix(text, keep).toString();
        return true;
    }
};

// Streamed typing into the document. Appended text goes in at once, unless the test holds the
// bursts: then it waits in the buffer (a cancel drops it) until the test begins a burst, which
// is under way until the test lands it.
class DocumentOutput final : public StreamingTextOutput
{
public:
    // When hold is false, each append goes straight into the document; when true, text waits for
    // beginBurst and landBurst.
    DocumentOutput(FakeDocument &document, bool hold)
        : holdBursts(hold)
        , m_document(document)
    {
    }

    // Read on every append, so a test may flip it in the middle of a dictation.
    bool holdBursts;
    QStringList events; // "start", "append:<text>", "finish", "cancel"
    // Once set, later appends are still recorded in events and handed text but never buffered or
    // typed.
    bool cancelled = false;

    void start() override { events.append(QStringLiteral("start")); }
    // Handed text grows even after a cancel, so handedText can run ahead of totalInsertedText.
    void append(const QString &text) override
    {
        events.append(QStringLiteral("append:") + text);
        m_handed += text;
        if (cancelled)
            return;
        m_buffer += text;
        if (!holdBursts)
            insert(std::exchange(m_buffer, {}));
    }
    // Lets any burst under way land first, then types whatever is still buffered, even when bursts
    // are held.
    QCoro::Task<> finish() override
    {
        events.append(QStringLiteral("finish"));
        co_await waitForPendingInsertion();
        if (!cancelled)
            insert(std::exchange(m_buffer, {}));
    }
    void cancel() override
    {
        events.append(QStringLiteral("cancel"));
        cancelled = true;
        m_buffer.clear();
    }
    QString totalInsertedText() const override { return m_inserted; }
    QString handedText() const override { return m_handed; }
    // Only a burst begun with non-empty text is waited on. The copy keeps this wait on the current
    // burst's result even if beginBurst later replaces m_landed.
    QCoro::Task<> waitForPendingInsertion() override
    {
        if (m_underWay.isEmpty())
            co_return;
        const SharedResult<bool> landed = m_landed;
        co_await landed.value();
    }

    // As BackSpaces into the document would.
    QCoro::Task<TakeBack> takeBack(qsizetype keep) override
    {
        // Takes the tail past keep, e.g. inserted "hello world" with keep 5 gives " world", six
        // Backspaces. If the document refuses them, the record stays as it was.
        const QString gone = m_inserted.mid(keep);
        if (!gone.isEmpty() && !m_document.deleteBackward(int(graphemeCount(gone))))
            co_return TakeBack::leftAlone;
        // A keep past the end leaves the text whole and sends no Backspaces.
        m_inserted.truncate(std::min(keep, m_inserted.size()));
        co_return TakeBack::erased;
    }

    const QString &buffered() const { return m_buffer; }
    // Moves the whole buffer into the burst and gives it a new unfinished result; call before
    // landBurst.
    void beginBurst()
    {
        m_underWay = std::exchange(m_buffer, {});
        m_landed = SharedResult<bool>();
    }
    // Types the burst and completes its result, which resumes finish or any
    // waitForPendingInsertion.
    void landBurst()
    {
        insert(std::exchange(m_underWay, {}));
        m_landed.complete(true);
    }

private:
    // Tracks this output's own typing apart from the document, so takeBack indexes only into what
    // this output typed.
    void insert(const QString &text)
    {
        m_document.text += text;
        m_inserted += text;
    }

    // Not owned; the rig's document must outlive the output.
    FakeDocument &m_document;
    QString m_buffer;
    QString m_underWay;
    SharedResult<bool> m_landed;
    QString m_inserted;
    QString m_handed;
};

// The parts of a multipart form by name.
inline QMap<QByteArray, QByteArray> formParts(const RecordedRequest &request)
{
    QMap<QByteArray, QByteArray> parts;
    const QByteArray contentType = request.header("Content-Type").value_or(QByteArray());
    const qsizetype at = contentType.indexOf("boundary=");
    if (at < 0)
        return parts;
    // Nine is the length of "boundary="; the boundary runs to the end of the header.
    const QByteArray delimiter = "--" + contentType.mid(at + 9);
    qsizetype position = request.body.indexOf(delimiter);
    while (position >= 0) {
        // Two bytes skip the CRLF after the delimiter; the two subtracted below drop the CRLF
        // before the next one. The closing delimiter has no successor, so the loop ends there.
        const qsizetype headStart = position + delimiter.size() + 2;
        const qsizetype next = request.body.indexOf(delimiter, headStart);
        if (next < 0)
            break;
        const QByteArray part = request.body.mid(headStart, next - headStart - 2);
        const qsizetype split = part.indexOf("\r\n\r\n");
        const QByteArray head = part.left(split);
        const qsizetype nameAt = head.indexOf("name=\"");
        const QByteArray name = head.mid(nameAt + 6, head.indexOf('"', nameAt + 6) - nameAt - 6);
        // A repeated name overwrites the earlier part.
        parts.insert(name, part.mid(split + 4));
        position = next;
    }
    return parts;
}

// Adds the event's name under "event", replacing any such field already given.
inline QJsonObject event(const char *name, QJsonObject fields = {})
{
    fields.insert(QStringLiteral("event"), QString::fromLatin1(name));
    return fields;
}
inline QJsonObject progressEvent(const QString &partial)
{
    return event("transcription_progress", {{"partial", partial}, {"progress", 0.5}});
}
inline QJsonObject chunkEvent(const QString &content) { return event("message", {{"content", content}}); }
inline QJsonObject errorEvent(const QString &code)
{
    // Always marked unrecoverable, with a fixed message.
    return event("error", {{"code", code}, {"message", "it broke"}, {"recoverable", false}});
}

// The same events as lines of the upload's answer.
inline QByteArray uploadLine(const QJsonObject &object)
{
    // Drops the event name and adds the field each kind carries on the upload carrier, e.g.
    // chunkEvent("hi") becomes {"content":"hi","done":false}. Other kinds only lose their name.
    QJsonObject payload = object;
    const QString name = payload.take(QStringLiteral("event")).toString();
    if (name == u"message")
        payload.insert(QStringLiteral("done"), false);
    else if (name == u"stream_end")
        payload.insert(QStringLiteral("latency_ms"), 12);
    else if (name == u"transcription_complete")
        payload.insert(QStringLiteral("duration_seconds"), 1.0);
    return QJsonDocument(payload).toJson(QJsonDocument::Compact);
}
inline QByteArray uploadAnswer(const QList<QJsonObject> &events)
{
    QList<QByteArray> lines;
    for (const QJsonObject &object : events)
        lines.append(uploadLine(object));
    return eventStreamBody(lines);
}

// The API key the rig stores in the keyring when it is built with a key.
inline constexpr char serviceKey[] = "qb_combined01";

// A controller rig whose dictations go to the backend of the fake web service.
class CombinedRig : public ControllerRig
{
public:
    FakeWebService web;
    // Members are built in declaration order, so web exists before its address is read here and
    // keyring before auth. This points the backend host at the fake service for the rig's
    // lifetime.
    ScopedEnvironment backend {"BACKEND_HOST", web.baseAddress().toUtf8()};
    FakeSecretStore keyring;
    AuthenticationManager auth {keyring};
    FakeDocument document;
    bool holdBursts = false;
    // One output per dictation that opens streamed typing, in the order the dictations opened
    // them.
    QList<std::shared_ptr<DocumentOutput>> typed;

    // Selects backend-routed Whisper. Without a key, the keyring stays empty and nothing is
    // loaded, which leaves auth without a key.
    explicit CombinedRig(bool withKey = true)
    {
        STTConfig stt = config.sttConfig();
        stt.selectedService = STTServiceType::openAIWhisper;
        stt.openAIWhisperMode = OpenAIWhisperMode::backendRouted;
        stt.userSelectedService = true;
        config.setSttConfig(stt);
        if (withKey) {
            keyring.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                                 QByteArray(serviceKey));
            runTask(auth.loadAPIKeyFromKeychain());
        }
        // The separate flow's service, unless a test gives another.
        service = std::make_shared<FakeStreamingTranscriptionService>(STTServiceType::openAIWhisper);
        // A fresh client for each call, all sharing the rig's auth.
        apiClient = [this]() -> std::shared_ptr<QuillbendAPIClientProtocol> {
            return std::make_shared<QuillbendAPIClient>(auth);
        };
        adjustServices = [this](DictationSessionServices &seams) {
            seams.makeTransport = [this] { return makeTransport(&auth); };
            seams.makeStreamingOutput
                = [this](const RunningApplication &, const std::optional<AccessibilityElement> &) {
                      // Reads holdBursts when the output is made, so set it before starting the
                      // dictation.
                      auto output = std::make_shared<DocumentOutput>(document, holdBursts);
                      typed.append(output);
                      return output;
                  };
            // Records the activation, and fails it whenever the document is inactive.
            seams.activate = [this](RunningApplication app) { return activate(this, std::move(app)); };
            // Whole-text pastes reach the document directly; they are not counted in any output's
            // inserted text and take no Backspaces.
            seams.insertWholeText = [this](QString text, RunningApplication) { return paste(this, text); };
        };
    }

    QList<RecordedRequest> uploads() const { return web.requestsTo(FakeRoutes::dictationProcess); }

    // Builds the real transport from the rig's auth, so uploads carry whatever key it loaded.
    static QCoro::Task<std::unique_ptr<StreamingDictationTransport>> makeTransport(AuthenticationManager *auth)
    {
        co_return StreamingDictationTransport::makeFor(*auth);
    }
    static QCoro::Task<bool> activate(CombinedRig *rig, RunningApplication app)
    {
        rig->desktop.activated.append(app);
        co_return rig->document.active;
    }
    static QCoro::Task<bool> paste(CombinedRig *rig, QString text)
    {
        rig->document.text += text;
        co_return true;
    }
};

} // namespace quill::test
