// Browser sign-in with a fake browser, the fake web service answering the key check and an
// in-memory keyring: the sign-in address with its state, what each callback leads to, that only
// a waiting sign-in takes a callback, only with its own state, and only once, how a sign-in ends
// without one (the quit included), and that the key stays out of the log.
#include "service/AuthError.h"
#include "service/AuthenticationManager.h"

#include "support/FakeBrowserSignIn.h"
#include "support/FakeSecretStore.h"
#include "support/FakeWebService.h"
#include "support/ScopedEnvironment.h"
#include "support/TaskRunner.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryFile>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include <unistd.h>

namespace quill {
namespace {

using namespace std::chrono_literals;
using test::FakeBrowserSignIn;
using test::FakeResponse;
using test::FakeSecretStore;
using test::FakeWebService;
using test::RecordedRequest;
using test::runTask;
using test::ScopedEnvironment;
using test::waitUntil;
using Kind = AuthError::Kind;

// The address FRONTEND_HOST holds for every test of the fixture; OpensTheFrontEndsSignInPage
// overrides it per case with a nested ScopedEnvironment.
const QString frontEnd = QStringLiteral("https://front.example");

// What a sign-in ended with.
struct Outcome
{
    // True only when runTask returned without throwing; it is set after runTask, so a throw leaves
    // it false.
    bool succeeded = false;
    // The AuthError the sign-in threw. It is never set together with succeeded.
    std::optional<AuthError> error;
};

// Runs the task to its end with runTask and turns a thrown AuthError into a value, so tests can
// compare endings with EXPECT_EQ. Any other exception passes through and fails the test.
Outcome outcomeOf(QCoro::Task<> task)
{
    Outcome outcome;
    try {
        runTask(std::move(task));
        outcome.succeeded = true;
    } catch (const AuthError &error) {
        outcome.error = error;
    }
    return outcome;
}

// Everything written to standard error (where debugLog() writes) while it lives.
class StderrCapture
{
public:
    // Redirects file descriptor 2 into a temporary file for the object's lifetime, or until text()
    // is called.
    StderrCapture()
    {
        // Opening the temporary file creates it, so its handle exists before dup2 points standard
        // error at it.
        m_file.open();
        // Flushes what is already buffered, so output written before the capture does not land in
        // the file.
        std::fflush(stderr);
        // Keeps a duplicate of the real standard error, so restore() can point descriptor 2 back
        // at it.
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    // Puts standard error back even when text() was never called.
    ~StderrCapture() { restore(); }

    // Restores first, so every buffered byte reaches the file before it is read back by name. The
    // capture ends at the first call, and later calls read the same file. Returns an empty array
    // if the file cannot be reopened.
    QByteArray text()
    {
        restore();
        QFile file(m_file.fileName());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    void restore()
    {
        // A negative m_saved means the stream was already restored, so the call after text() and
        // the one in the destructor do nothing the second time.
        if (m_saved < 0)
            return;
        // Flushes again before switching back, so writes made during the capture end up in the
        // file rather than on the real stream.
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

    QTemporaryFile m_file;
    // -1 means no saved descriptor is held.
    int m_saved = -1;
};

// Sets up a fake web service whose address becomes BACKEND_HOST, an in-memory secret store, a
// manager that keeps its key there, and a fake browser that records each page it is asked to open
// and can hand callbacks to the manager.
class BrowserSignInTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without a listening service every key check would fail, so the fixture stops here
        // instead of producing misleading failures.
        ASSERT_TRUE(m_service.isListening());
        // The service accepts every key but those that say they are rejected.
        m_service.setHandler("GET", "/user", [](const RecordedRequest &request) {
            // For example, "Bearer qb_rejected1" contains "rejected" and gets a 401. A request
            // with no Authorization header falls back to an empty array and gets a 200.
            const bool rejected = request.header("Authorization").value_or(QByteArray()).contains("rejected");
            return FakeResponse::json(rejected ? 401 : 200, QByteArray("{}"));
        });
        // A manager that is never given a browser cannot start a sign-in;
        // NoBrowserMeansTheSessionDidNotStart checks that it fails with sessionStartFailed.
        m_auth.setBrowserSignIn(&m_browser);
    }

    // Starts a sign-in; it waits for its callback.
    QCoro::Task<> start(AuthenticationManager::AccountConfirmation confirm = {})
    {
        // Counts the pages opened so far, so the expectation checks that exactly one page was
        // opened by this call.
        const qsizetype opened = m_browser.opened.size();
        QCoro::Task<> task = m_auth.loginWithOAuth(std::move(confirm));
        // Requires the page to be opened as soon as loginWithOAuth is called, before the returned
        // task is ever run.
        EXPECT_EQ(m_browser.opened.size(), opened + 1);
        // Guards last() against an empty list. If nothing was opened, m_state keeps the previous
        // sign-in's state.
        if (!m_browser.opened.isEmpty())
            m_state = QUrlQuery(m_browser.opened.last()).queryItemValue(QStringLiteral("state"));
        return task;
    }

    // The callback of the front end for the waiting sign-in: its state after the query's items,
    // before any fragment.
    QString callback(const QString &query) const
    {
        // Example: with state S, callback("?key=k#f") gives the auth address followed by
        // "?key=k&state=S#f". callback("") gives "auth?state=S", and callback("?") gives
        // "auth?&state=S".
        const QString state = QStringLiteral("state=") + m_state;
        if (query.isEmpty())
            return QStringLiteral("quillbend://auth?") + state;
        // The state is placed before any '#'. After it, the state would sit in the fragment, and a
        // state in the fragment does not answer a sign-in (see the forged list below).
        const qsizetype fragment = query.indexOf(QLatin1Char('#'));
        if (fragment >= 0)
            return QStringLiteral("quillbend://auth") + query.left(fragment) + QLatin1Char('&') + state
                + query.mid(fragment);
        return QStringLiteral("quillbend://auth") + query + QLatin1Char('&') + state;
    }

    // Starts a sign-in and answers it with the callback carrying its state.
    Outcome signInWith(const QString &query)
    {
        // Started first because the callback needs m_state, which is read from the page this call
        // opens.
        QCoro::Task<> task = start();
        m_browser.deliverCallback(callback(query));
        return outcomeOf(std::move(task));
    }

    // Counts every /user request since the fixture began, so tests compare against an earlier
    // count rather than against zero.
    qsizetype keyChecks() const { return m_service.requestsTo("/user").size(); }

    // Members are initialised in declaration order: m_backend reads m_service's address and m_auth
    // takes m_store, so both must stay declared before their users.
    FakeWebService m_service;
    ScopedEnvironment m_backend {"BACKEND_HOST", m_service.baseAddress().toUtf8()};
    ScopedEnvironment m_frontend {"FRONTEND_HOST", frontEnd.toUtf8()};
    FakeSecretStore m_store;
    AuthenticationManager m_auth {m_store};
    FakeBrowserSignIn m_browser;
    QString m_state; // of the last sign-in started
};

// Each row runs a full sign-in answered with one callback and checks the outcome, the stored key,
// whether the key was sent to the service, and that nothing is left pending.
TEST_F(BrowserSignInTest, CallbacksAndWhatTheyLeadTo)
{
    struct Case
    {
        QString query; // after "quillbend://auth"
        std::optional<QString> signedInWith;
        std::optional<AuthError> error;
        bool checked; // the key went to the service
    };
    const QString key = QStringLiteral("qb_valid0001");
    // An error without a key is an invalid callback, while an error with a key ends as oauthError
    // whatever the order, with its value percent-decoded. A bare "error" with no '=' is ignored. A
    // valueless duplicate "key" and an upper-case "Key" are invalid. Both "+" and "%2B" give a
    // literal plus, and "%26" gives '&'. Empty and short keys fail before any check. A key the
    // service answers with 401 is checked, then fails.
    const Case cases[] = {
        {QStringLiteral("?key=qb_valid0001"), key, std::nullopt, true},
        {QStringLiteral("?key=qb_valid0001#frag"), key, std::nullopt, true},
        {QStringLiteral("?error=denied"), std::nullopt, AuthError::invalidCallback(), false},
        {QStringLiteral("?key=qb_valid0001&error=denied"), std::nullopt, AuthError::oauthError("denied"), false},
        {QStringLiteral("?error=access%20denied&key=qb_valid0001"), std::nullopt,
         AuthError::oauthError("access denied"), false},
        {QStringLiteral("?key=qb_valid0001&error"), key, std::nullopt, true},
        {QStringLiteral("?key&key=qb_valid0001"), std::nullopt, AuthError::invalidCallback(), false},
        {QStringLiteral("?Key=qb_valid0001"), std::nullopt, AuthError::invalidCallback(), false},
        {QStringLiteral("?key=qb_valid%2B0001"), QStringLiteral("qb_valid+0001"), std::nullopt, true},
        {QStringLiteral("?key=qb_valid+0001"), QStringLiteral("qb_valid+0001"), std::nullopt, true},
        {QStringLiteral("?key=qb_%26valid01"), QStringLiteral("qb_&valid01"), std::nullopt, true},
        {QStringLiteral("?key="), std::nullopt, AuthError::invalidAPIKey(), false},
        {QStringLiteral("?key=qb_short"), std::nullopt, AuthError::invalidAPIKey(), false},
        {QStringLiteral("?key=qb_rejected1"), std::nullopt, AuthError::invalidAPIKey(), true},
        {QStringLiteral(""), std::nullopt, AuthError::invalidCallback(), false},
        {QStringLiteral("?"), std::nullopt, AuthError::invalidCallback(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        // Clearing the store and signing out means a failing row is compared against no key at
        // all, not the key left by the row before.
        m_store.items.clear();
        runTask(m_auth.signOut());
        // Taken per row, so the difference below counts only this row's key checks.
        const qsizetype checksBefore = keyChecks();

        const Outcome outcome = signInWith(c.query);
        EXPECT_EQ(outcome.succeeded, c.signedInWith.has_value());
        // Prints the actual error's description, so a mismatch can be read.
        EXPECT_EQ(outcome.error, c.error) << (outcome.error ? outcome.error->description().toStdString() : "");
        EXPECT_EQ(keyChecks() - checksBefore, c.checked ? 1 : 0);
        EXPECT_EQ(m_auth.apiKey(), c.signedInWith);
        EXPECT_EQ(m_auth.isAuthenticated(), c.signedInWith.has_value());
        // Every ending, successful or not, must leave no sign-in pending.
        EXPECT_FALSE(m_auth.isLoginPending());
    }
    EXPECT_EQ(AuthError::oauthError("denied").description(), QStringLiteral("Authentication error: denied"));
}

TEST_F(BrowserSignInTest, OpensTheFrontEndsSignInPage)
{
    struct Case
    {
        // nullopt leaves FRONTEND_HOST unset, and the expected address then uses the default front
        // end.
        std::optional<QByteArray> frontend;
        std::optional<QString> opened; // nothing: refused with missingConfiguration
    };
    // A trailing slash on the host is kept, so the joined path gets a double slash. Empty values,
    // values that are not addresses, file addresses and the app's own callback scheme are refused
    // before any page opens.
    const Case cases[] = {
        {QByteArray("https://front.example"), QStringLiteral("https://front.example/desktop-auth?platform=macos")},
        {QByteArray("http://127.0.0.1:3000/"), QStringLiteral("http://127.0.0.1:3000//desktop-auth?platform=macos")},
        {std::nullopt, QStringLiteral("https://app.quillbend.com/desktop-auth?platform=macos")},
        {QByteArray(""), std::nullopt},
        {QByteArray("not an address"), std::nullopt},
        // Whatever opens the address must only ever be a browser.
        {QByteArray("file:///etc"), std::nullopt},
        {QByteArray("quillbend://auth?key=qb_valid0001&x="), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frontend.value_or("(unset)").toStdString());
        // Overrides the fixture's FRONTEND_HOST for this iteration only.
        ScopedEnvironment frontend("FRONTEND_HOST", c.frontend);
        m_browser.opened.clear();
        QCoro::Task<> task = m_auth.loginWithOAuth();
        if (!c.opened) {
            const Outcome outcome = outcomeOf(std::move(task));
            ASSERT_TRUE(outcome.error.has_value());
            EXPECT_EQ(*outcome.error, AuthError::missingConfiguration("Invalid frontend host URL"));
            EXPECT_EQ(outcome.error->description(), QStringLiteral("Missing configuration: Invalid frontend host URL"));
            EXPECT_TRUE(m_browser.opened.isEmpty());
            EXPECT_FALSE(m_auth.isLoginPending());
            continue;
        }
        ASSERT_EQ(m_browser.opened.size(), 1);
        // Compared in encoded form. Only the prefix up to "&state=" is checked, because the state
        // is random.
        const QString opened = m_browser.opened[0].toString(QUrl::FullyEncoded);
        EXPECT_TRUE(opened.startsWith(*c.opened + QStringLiteral("&state="))) << opened.toStdString();
        EXPECT_TRUE(m_auth.isLoginPending());
        // Cancelling ends this iteration's sign-in with loginCancelled, which the next line
        // asserts before the next case starts a new one.
        m_auth.cancelLogin();
        EXPECT_EQ(outcomeOf(std::move(task)).error, AuthError::loginCancelled());
    }
}

TEST_F(BrowserSignInTest, NoBrowserMeansTheSessionDidNotStart)
{
    // Makes the fake browser report that it could not open the page, so the sign-in fails at once
    // instead of waiting for a callback.
    m_browser.opens = false;
    EXPECT_EQ(outcomeOf(m_auth.loginWithOAuth()).error, AuthError::sessionStartFailed());
    EXPECT_FALSE(m_auth.isLoginPending());

    // A manager that was never given setBrowserSignIn fails in the same way.
    AuthenticationManager withoutBrowser(m_store);
    EXPECT_EQ(outcomeOf(withoutBrowser.loginWithOAuth()).error, AuthError::sessionStartFailed());
}

TEST_F(BrowserSignInTest, ACallbackThatCantComeBackOpensNoPage)
{
    // The fake reports that callbacks cannot come back to this app. The manager must refuse before
    // opening a page, and wraps the reported text in its own sentence.
    m_browser.setCallbackProblem(QStringLiteral("your desktop opens quillbend: links with another application"));
    const auto outcome = outcomeOf(m_auth.loginWithOAuth());
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->description(),
              QStringLiteral("Browser sign-in can't return to Parlex: your desktop opens quillbend: links with another "
                             "application. Enter your API key instead."));
    EXPECT_TRUE(m_browser.opened.isEmpty()) << "a sign-in whose key would go elsewhere";
    EXPECT_FALSE(m_auth.isLoginPending());
}

TEST_F(BrowserSignInTest, CallbackNobodyAskedForIsDropped)
{
    StderrCapture log;
    // Carries no state, so it can answer no sign-in.
    const QString intruder = QStringLiteral("quillbend://auth?key=qb_intruder1");

    // Before any sign-in.
    m_browser.deliverCallback(intruder);
    // After one that ended.
    QCoro::Task<> cancelled = start();
    m_auth.cancelLogin();
    // Delivered after cancelLogin but before the cancelled task is run, so the sign-in must stop
    // taking callbacks as soon as it is cancelled.
    m_browser.deliverCallback(intruder);
    EXPECT_EQ(outcomeOf(std::move(cancelled)).error, AuthError::loginCancelled());
    m_browser.deliverCallback(intruder);

    // An address of another scheme is no callback: the sign-in keeps waiting.
    QCoro::Task<> waiting = start();
    // Not the callback scheme, so it is not treated as a callback at all.
    m_browser.deliverCallback(QStringLiteral("https://evil.example/?key=qb_intruder2"));
    EXPECT_TRUE(m_auth.isLoginPending());
    // Only the first callback of a sign-in counts.
    m_browser.deliverCallback(callback(QStringLiteral("?key=qb_valid0001")));
    // Arrives after the valid callback but before the outcome is read; only the first callback of
    // the sign-in may count.
    m_browser.deliverCallback(intruder);
    EXPECT_TRUE(outcomeOf(std::move(waiting)).succeeded);
    m_browser.deliverCallback(intruder);
    // The predicate never holds, so this just runs the event loop for 50 ms, letting any queued
    // handling of the callbacks above happen before the checks.
    waitUntil([] { return false; }, 50ms);

    EXPECT_EQ(m_auth.apiKey(), QStringLiteral("qb_valid0001"));
    const QList<RecordedRequest> checks = m_service.requestsTo("/user");
    // A single /user request shows that no intruder key ever reached the service.
    ASSERT_EQ(checks.size(), 1);
    EXPECT_EQ(checks[0].header("Authorization"), QByteArray("Bearer qb_valid0001"));

    // The log names the callbacks, never their keys.
    const QByteArray logged = log.text();
    EXPECT_FALSE(logged.contains("qb_intruder")) << logged.toStdString();
    EXPECT_FALSE(logged.contains("qb_valid0001")) << logged.toStdString();
}

TEST_F(BrowserSignInTest, WaitingSignInEndsCancelled)
{
    // A second sign-in ends the first.
    QCoro::Task<> first = start();
    // Starting a sign-in while one waits cancels the first; the second stays pending.
    QCoro::Task<> second = start();
    EXPECT_EQ(outcomeOf(std::move(first)).error, AuthError::loginCancelled());
    EXPECT_TRUE(m_auth.isLoginPending());
    m_browser.deliverCallback(callback(QStringLiteral("?key=qb_valid0002")));
    EXPECT_TRUE(outcomeOf(std::move(second)).succeeded);
    EXPECT_EQ(m_auth.apiKey(), QStringLiteral("qb_valid0002"));

    // Without a callback the sign-in gives up after its time-out.
    m_auth.setSignInTimeout(50ms);
    QCoro::Task<> forgotten = start();
    EXPECT_TRUE(m_auth.isLoginPending());
    EXPECT_EQ(outcomeOf(std::move(forgotten)).error, AuthError::loginCancelled());
    EXPECT_FALSE(m_auth.isLoginPending());
    // Carries the state of the sign-in that timed out, and still changes nothing.
    m_browser.deliverCallback(callback(QStringLiteral("?key=qb_valid0003")));
    EXPECT_EQ(m_auth.apiKey(), QStringLiteral("qb_valid0002"));

    // Nor does the manager going away leave it waiting.
    auto manager = std::make_unique<AuthenticationManager>(m_store);
    manager->setBrowserSignIn(&m_browser);
    QCoro::Task<> orphan = manager->loginWithOAuth();
    manager.reset();
    EXPECT_EQ(outcomeOf(std::move(orphan)).error, AuthError::loginCancelled());
}

TEST_F(BrowserSignInTest, EachSignInHasAStateOfItsOwnUsedOnce)
{
    StderrCapture log;
    QSet<QString> states;
    for (int i = 0; i < 8; ++i) {
        QCoro::Task<> task = start();
        // 128 random bits, URL-safe, unpadded.
        EXPECT_EQ(QByteArray::fromBase64(m_state.toLatin1(), QByteArray::Base64UrlEncoding).size(), 16);
        states.insert(m_state);
        m_auth.cancelLogin();
        outcomeOf(std::move(task));
    }
    // All 8 states must differ.
    EXPECT_EQ(states.size(), 8);

    // Another sign-in's state, a changed one, an empty one: dropped, the sign-in goes on waiting.
    QCoro::Task<> earlier = start();
    const QString earlierState = m_state;
    m_auth.cancelLogin();
    outcomeOf(std::move(earlier));
    QCoro::Task<> waiting = start();
    QString changed = m_state;
    // Replaces the first character with a different one: 'A' becomes 'B' and anything else becomes
    // 'A', so the changed state never equals the real one.
    changed[0] = changed[0] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    for (const QString &forged : {earlierState, changed, QString(), m_state + QLatin1Char('x')})
        m_browser.deliverCallback(QStringLiteral("quillbend://auth?key=qb_forged0001&state=") + forged);
    // A valueless state item.
    m_browser.deliverCallback(QStringLiteral("quillbend://auth?key=qb_forged0002&state"));
    waitUntil([] { return false; }, 50ms);
    EXPECT_TRUE(m_auth.isLoginPending());
    // None of the forged keys was sent for checking.
    EXPECT_EQ(keyChecks(), 0);
    m_browser.deliverCallback(callback(QStringLiteral("?key=qb_valid0001")));
    EXPECT_TRUE(outcomeOf(std::move(waiting)).succeeded);
    EXPECT_EQ(m_auth.apiKey(), QStringLiteral("qb_valid0001"));

    // Used once: the same callback again changes nothing.
    m_browser.deliverCallback(callback(QStringLiteral("?key=qb_forged0003")));
    EXPECT_EQ(m_auth.apiKey(), QStringLiteral("qb_valid0001"));

    const QByteArray logged = log.text();
    // The earlierState callback must be logged as coming from another sign-in.
    EXPECT_TRUE(logged.contains("state of another sign-in")) << logged.toStdString();
    EXPECT_FALSE(logged.contains("qb_forged")) << logged.toStdString();
    EXPECT_FALSE(logged.contains("qb_valid0001")) << logged.toStdString();
}

TEST_F(BrowserSignInTest, CallbacksWithoutItsStateLeaveTheSignInWaiting)
{
    StderrCapture log;
    bool asked = false;
    // Records whether the account confirmation is ever called. The test expects it is never
    // called, neither for the forged callbacks nor for the valid one.
    QCoro::Task<> waiting = start([&asked](QString) -> QCoro::Task<bool> {
        asked = true;
        co_return true;
    });
    // Any page or local program can hand these over: none may end, answer or replace the
    // sign-in the user started, however it is worded.
    const QString forged[] = {
        QStringLiteral("quillbend://auth?key=qb_forged0001"),
        QStringLiteral("quillbend://auth"),
        QStringLiteral("quillbend://auth?"),
        QStringLiteral("quillbend:"),
        QStringLiteral("quillbend://auth?error=Your%20licence%20expired.%20Call%20%2B1%20555%200100&key=x"),
        QStringLiteral("quillbend://auth?key=qb_forged0002&STATE=") + m_state,
        QStringLiteral("quillbend://auth?key=qb_forged0003&state%3D") + m_state,
        QStringLiteral("quillbend://auth?key=qb_forged0004#state=") + m_state,
        // Its own state, but no address: nothing of it can be trusted.
        QStringLiteral("quillbend://auth?key=qb_%zz&state=") + m_state,
        QStringLiteral("quillbend://au th?key=qb_forged0005&state=") + m_state,
        QStringLiteral("quillbend://auth?key=qb_forged0006&state=") + m_state + QStringLiteral("\n"),
        QStringLiteral("Quillbend Parlex"),
        QString(),
    };
    // The list covers a missing state, an upper-case name, an encoded '=', a state in the
    // fragment, an undecodable escape, a space in the host, a trailing newline, text that is not
    // an address and an empty string. Each one is dropped while the sign-in keeps waiting.
    for (const QString &callback : forged)
        m_browser.deliverCallback(callback);
    waitUntil([] { return false; }, 50ms);
    EXPECT_TRUE(m_auth.isLoginPending());
    EXPECT_TRUE(m_auth.apiKey() == std::nullopt);
    EXPECT_EQ(keyChecks(), 0);
    EXPECT_FALSE(asked);

    // The front end's own callback still signs the user in.
    m_browser.deliverCallback(callback(QStringLiteral("?key=qb_valid0001")));
    EXPECT_TRUE(outcomeOf(std::move(waiting)).succeeded);
    EXPECT_EQ(m_auth.apiKey(), QStringLiteral("qb_valid0001"));
    // Exactly one check: only the valid callback's key reached the service.
    EXPECT_EQ(keyChecks(), 1);
    EXPECT_FALSE(asked);

    const QByteArray logged = log.text();
    // Forged callbacks are logged by what they lack, never by their keys.
    EXPECT_TRUE(logged.contains("without the state of this sign-in")) << logged.toStdString();
    EXPECT_FALSE(logged.contains("qb_forged")) << logged.toStdString();
}

TEST_F(BrowserSignInTest, TheQuitEndsAWaitingSignInAtOnce)
{
    std::optional<AuthError> ended;
    // Wraps a sign-in task so its AuthError lands in ended. Nothing ever runs watched, so ended
    // can only be set if the sign-in finishes synchronously.
    const auto watch = [&ended](QCoro::Task<> task) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (const AuthError &error) {
            ended = error;
        }
    };
    QCoro::Task<> watched = watch(start());
    ASSERT_TRUE(m_auth.isLoginPending());
    // No event loop runs after the quit: the sign-in must have ended before it returns.
    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    EXPECT_EQ(ended, AuthError::loginCancelled());
    EXPECT_TRUE(watched.isReady());
    EXPECT_FALSE(m_auth.isLoginPending());
    // A quit with nothing waiting changes nothing.
    QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection);

    // Nor does a manager that goes away leave its sign-in for a loop that may never run.
    auto manager = std::make_unique<AuthenticationManager>(m_store);
    manager->setBrowserSignIn(&m_browser);
    ended.reset();
    QCoro::Task<> orphan = watch(manager->loginWithOAuth());
    // Destroying the manager must finish its sign-in within reset(), because no loop is run
    // afterwards.
    manager.reset();
    EXPECT_EQ(ended, AuthError::loginCancelled());
    EXPECT_TRUE(orphan.isReady());
}

TEST_F(BrowserSignInTest, BrowserThatDoesNotOpenEndsTheSignIn)
{
    QCoro::Task<> first = start();
    // Kept so the first sign-in's browser failure can be replayed while a later sign-in waits.
    const QUrl firstAddress = m_browser.opened.last();
    m_auth.cancelLogin();
    outcomeOf(std::move(first));

    // A late failure of an earlier sign-in's browser is not this one's.
    QCoro::Task<> second = start();
    // The failure names the first sign-in's address, which carries a different state, so the
    // waiting sign-in ignores it.
    Q_EMIT m_browser.openFailed(firstAddress);
    EXPECT_TRUE(m_auth.isLoginPending());
    // The failure for the address this sign-in opened ends it with sessionStartFailed.
    Q_EMIT m_browser.openFailed(m_browser.opened.last());
    const Outcome outcome = outcomeOf(std::move(second));
    EXPECT_EQ(outcome.error, AuthError::sessionStartFailed());
    EXPECT_EQ(outcome.error->description(), QStringLiteral("Failed to start authentication session."));
    EXPECT_FALSE(m_auth.isLoginPending());
}

// Checks the static redactor in isolation: nullopt logs as "nil".
TEST(RedactedCallbackURLTest, KeyValuesNeverShow)
{
    struct Case
    {
        std::optional<QString> address;
        QString logged;
    };
    // Every value of a query item named exactly "key" becomes "***", even when the name is
    // percent-encoded, which stays encoded in the output. The fragment, valueless keys, "Key" and
    // "keys" are left as they are.
    const Case cases[] = {
        {std::nullopt, QStringLiteral("nil")},
        {QStringLiteral("quillbend://auth?key=qb_secret&state=1"), QStringLiteral("quillbend://auth?key=***&state=1")},
        {QStringLiteral("quillbend://auth?error=no&key=a&key=b#key=f"),
         QStringLiteral("quillbend://auth?error=no&key=***&key=***#key=f")},
        {QStringLiteral("quillbend://auth?%6Bey=qb_secret"), QStringLiteral("quillbend://auth?%6Bey=***")},
        {QStringLiteral("quillbend://auth?key"), QStringLiteral("quillbend://auth?key")},
        {QStringLiteral("quillbend://auth?Key=x&keys=y"), QStringLiteral("quillbend://auth?Key=x&keys=y")},
        {QStringLiteral("quillbend://auth"), QStringLiteral("quillbend://auth")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AuthenticationManager::redactedCallbackURL(c.address), c.logged);
}

} // namespace
} // namespace quill
