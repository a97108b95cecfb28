/*
 * Sends one whole recording as a WAV upload and returns its cleaned transcript. transcribe refuses
 * empty audio, encodes the samples, then hands the WAV to the route the mode picks:
 * transcribeWithOpenAI with the user's OpenAI key, or transcribeViaBackend with the service key.
 * Both routes build a multipart form, post it with the fixed transfer timeout and pass the reply
 * to transcriptOf, which turns a non-2xx status into an API error. prepare only checks that the
 * chosen route's key exists.
 */
#include "speech/OpenAIWhisperService.h"

#include "platform/Json.h"
#include "service/AuthenticationManager.h"
#include "service/MultipartFormData.h"
#include "service/NetworkError.h"
#include "service/NetworkSession.h"
#include "service/ServiceRequest.h"
#include "service/WavEncoder.h"
#include "service/WhisperSpecialTokens.h"
#include "settings/DebugLog.h"
#include "speech/TranscriptionError.h"

namespace quill {

namespace {

// The "prompt" part goes only with a prompt; one of white space alone still counts.
void addPrompt(MultipartFormData &form, const std::optional<STTHints> &hints)
{
    // With no hints or an empty prompt the form gets no prompt part at all rather than an empty
    // one.
    if (hints && !hints->prompt.isEmpty())
        form.addField("prompt", hints->prompt.toUtf8());
}

// Chooses the service name used in error messages and whether the backend-only duration field is
// checked.
enum class Origin { openAI, backend };

// The reply's text, cleaned, or the error for its status.
QString transcriptOf(const HttpReply &reply, Origin origin)
{
    // A reply without a status code is reported as a failed transcription rather than an API
    // error.
    if (!reply.statusCode)
        throw TranscriptionError::transcriptionFailed(QStringLiteral("Invalid response"));
    const int status = *reply.statusCode;
    // Any status outside 200–299 becomes an API error carrying the body, e.g. "OpenAI returned
    // 401: …"; a body that isn't valid UTF-8 is replaced by "Unknown error".
    if (status < 200 || status > 299) {
        const QString body = strictUtf8(reply.body).value_or(QStringLiteral("Unknown error"));
        const QString name = origin == Origin::openAI ? QStringLiteral("OpenAI") : QStringLiteral("Backend");
        throw TranscriptionError::apiError(name + QStringLiteral(" returned ") + QString::number(status)
                                           + QStringLiteral(": ") + body);
    }
    const JsonReader json = JsonReader::parse(reply.body);
    const QString text = json.string(QStringLiteral("text"));
    // The backend's duration must be a number when it is there, though nothing uses it.
    if (origin == Origin::backend)
        json.optDouble(QStringLiteral("duration_seconds"));
    return stripWhisperSpecialTokens(text);
}

} // namespace

OpenAIWhisperService::OpenAIWhisperService(OpenAIWhisperMode mode, AuthenticationManager &authManager,
                                           QString openAIBaseAddress)
    : m_mode(mode)
    , m_authManager(&authManager)
    , m_openAIBaseAddress(std::move(openAIBaseAddress))
{
}

OpenAIWhisperService::~OpenAIWhisperService() = default;

QString OpenAIWhisperService::displayName() const { return quill::displayName(STTServiceType::openAIWhisper); }

QCoro::Task<> OpenAIWhisperService::prepare()
{
    switch (m_mode) {
    case OpenAIWhisperMode::backendRouted:
        // The backend route needs a usable service key and the OpenAI route its own key; since
        // m_authManager is a QPointer, a destroyed manager counts as no key.
        if (!m_authManager || !m_authManager->hasUsableAPIKey())
            throw TranscriptionError(TranscriptionError::Kind::serviceNotConfigured);
        break;
    case OpenAIWhisperMode::byok:
        if (!m_authManager || !m_authManager->hasOpenAIKey())
            throw TranscriptionError(TranscriptionError::Kind::invalidAPIKey);
        break;
    }
    co_return;
}

QCoro::Task<TranscriptionResult> OpenAIWhisperService::transcribe(QList<float> samples, std::optional<STTHints> hints)
{
    // Empty audio is refused before any encoding or request.
    if (samples.isEmpty())
        throw TranscriptionError(TranscriptionError::Kind::noAudioData);
    // A steady clock, so the reported duration covers encoding plus the request and ignores
    // wall-clock jumps.
    const auto started = std::chrono::steady_clock::now();
    std::optional<QByteArray> wav = makeWAVData(samples);
    // The samples are released once the WAV exists, so a long recording isn't held twice while the
    // request runs.
    samples = {};
    if (!wav)
        throw TranscriptionError::transcriptionFailed(QStringLiteral("Failed to create audio data"));

    QString text;
    if (m_mode == OpenAIWhisperMode::backendRouted)
        text = co_await transcribeViaBackend(std::move(*wav), std::move(hints));
    else
        text = co_await transcribeWithOpenAI(std::move(*wav), std::move(hints));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    // The elapsed time goes out in seconds; the third field stays empty for this service.
    co_return TranscriptionResult {text, elapsed.count(), std::nullopt};
}

QCoro::Task<QString> OpenAIWhisperService::transcribeWithOpenAI(QByteArray wav, std::optional<STTHints> hints)
{
    // A missing manager and a missing key both map to invalidAPIKey, matching prepare's check for
    // this route.
    const std::optional<QString> key = m_authManager ? m_authManager->openAIAPIKey() : std::nullopt;
    if (!key)
        throw TranscriptionError(TranscriptionError::Kind::invalidAPIKey);
    // A base address that doesn't form a valid URL is invalidURL here, but serviceNotConfigured on
    // the backend route.
    const std::optional<QUrl> url = requestUrl(m_openAIBaseAddress, openAITranscriptionPath);
    if (!url)
        throw TranscriptionError(TranscriptionError::Kind::invalidURL);

    MultipartFormData form(MultipartFormData::newBoundary(), wav.size());
    form.addFile("file", "audio.wav", "audio/wav", wav);
    // The local WAV is emptied once added, so this frame no longer holds it during the upload.
    wav = {};
    // OpenAI's own form fields: the whisper-1 model and a JSON reply, which transcriptOf reads.
    form.addField("model", "whisper-1");
    form.addField("response_format", "json");
    addPrompt(form, hints);

    ServiceRequestOptions options;
    options.bearerKey = *key;
    options.sendsClientHeader = false; // OpenAI learns nothing about the client
    options.contentType = form.contentType();
    options.transferTimeout = requestTimeout;
    debugLog("🎤 Sending the recording to OpenAI");
    // The whole body is awaited before transcriptOf reads it, within the 60-second requestTimeout.
    const HttpReply reply = co_await postWholeReply(makeServiceRequest(*url, options), form.finish());
    co_return transcriptOf(reply, Origin::openAI);
}

QCoro::Task<QString> OpenAIWhisperService::transcribeViaBackend(QByteArray wav, std::optional<STTHints> hints)
{
    const std::optional<QString> key = m_authManager ? m_authManager->apiKey() : std::nullopt;
    if (!key)
        throw TranscriptionError(TranscriptionError::Kind::serviceNotConfigured);
    const std::optional<QUrl> url = requestUrl(apiBaseAddress(), backendTranscriptionPath);
    if (!url)
        throw TranscriptionError(TranscriptionError::Kind::serviceNotConfigured);

    MultipartFormData form(MultipartFormData::newBoundary(), wav.size());
    // The backend names the file part "audio" rather than "file" and takes no model or format
    // fields.
    form.addFile("audio", "audio.wav", "audio/wav", wav);
    wav = {};
    addPrompt(form, hints);

    ServiceRequestOptions options;
    options.bearerKey = *key;
    // Unlike the OpenAI request, this one carries the client header.
    options.sendsClientHeader = true;
    options.contentType = form.contentType();
    options.transferTimeout = requestTimeout;
    debugLog("🎤 Sending the recording to the backend");
    const HttpReply reply = co_await postWholeReply(makeServiceRequest(*url, options), form.finish());
    co_return transcriptOf(reply, Origin::backend);
}

} // namespace quill
