// The composition root: every process-wide service of the running application, made in the
// order they depend on each other and installed as the shared instances, then the launch.
#pragma once

#include <QObject>

#include <memory>

namespace quill {

class SingleInstance;

class Application : public QObject
{
    Q_OBJECT

public:
    // instance: the single-instance point this process already listens on.
    explicit Application(SingleInstance &instance, QObject *parent = nullptr);
    ~Application() override;

    // Starts the services and the launch sequence once the event loop runs.
    void start();
    // Why browser sign-in can't come back to this executable; empty when it can.
    void setSignInCallbackProblem(const QString &problem);

private:
    struct Parts;
    // Hands over to a new process of the application and quits; false when none started.
    static bool relaunch(Parts &parts);
    std::unique_ptr<Parts> m_parts;
};

} // namespace quill
