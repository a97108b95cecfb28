// A backend dictation streamed over the WebSocket: the transport made at the start, the
// "session_start" message, the microphone's samples fed to it while the user speaks, the end of
// the audio, and the service's events. An error takes back what was typed, then sends the
// finished recording as the upload instead; while the user still speaks, the recording goes on
// and goes up whole when it ends. A socket that fails before its session is ready leaves the
// dictation to the upload.
#pragma once

#include "service/CombinedDictationError.h"
#include "service/DictationSessionStart.h"

#include <QCoroTask>
#include <QString>

#include <memory>

namespace quill {

class DictationSessionControllerImpl;
class StreamingDictationTransport;
struct CombinedStream;
struct DictationSession;

class WebSocketStreamingPath
{
public:
    // Nothing unless the backend transcribes; a transport that cannot be made leaves the
    // dictation to the upload.
    static QCoro::Task<> setupWebSocketTransport(std::shared_ptr<DictationSessionControllerImpl> controller);
    static void configureTransportCallbacks(DictationSessionControllerImpl &controller,
                                            StreamingDictationTransport &transport);
    static QCoro::Task<> sendSessionStart(std::shared_ptr<DictationSessionControllerImpl> controller,
                                          std::shared_ptr<StreamingDictationTransport> transport);
    // Feeds the recorder's samples to the transport, unless a streaming transcription session
    // takes them (its consumer forwards them itself).
    static void attachWebSocketAudioConsumer(DictationSessionControllerImpl &controller);
    // The recording ended with the session ready: the answer comes over the socket.
    static void sendAudioEnd(DictationSessionControllerImpl &controller);
    // Closes and drops the transport; its events still queued do nothing.
    static void closeTransport(DictationSession &session);
    // The socket failed, or ended its stream before the end of the audio. sessionWasReady: the
    // service had declared the session ready when the failure came.
    static QCoro::Task<> handleError(std::shared_ptr<DictationSessionControllerImpl> controller,
                                     std::shared_ptr<CombinedStream> stream, CombinedDictationError error,
                                     bool sessionWasReady);

private:
    // Keeps the target's focused field for the output the session makes once it is ready.
    static QCoro::Task<> captureFocusedField(std::shared_ptr<DictationSessionControllerImpl> controller);
    static void sessionReady(DictationSessionControllerImpl &controller, CombinedStream &stream);
    static QCoro::Task<> transcriptionComplete(std::shared_ptr<DictationSessionControllerImpl> controller,
                                               QString transcript);
};

} // namespace quill
