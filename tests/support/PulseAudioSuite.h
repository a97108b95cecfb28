// A test suite recording from a PulseAudio daemon of its own, shared by the suite's tests. A test
// is skipped, with the reason, when the daemon can't start.
#pragma once

#include "support/PulseAudioDaemon.h"

#include <QString>

#include <gtest/gtest.h>

#include <memory>

namespace quill::test {

class PulseAudioSuite : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_daemon = std::make_unique<PulseAudioDaemon>();
        if (!s_daemon->start())
            s_failure = s_daemon->failureReason();
    }

    static void TearDownTestSuite()
    {
        s_daemon.reset();
        s_failure.clear();
    }

    void SetUp() override
    {
        if (!s_failure.isEmpty())
            GTEST_SKIP() << "no PulseAudio daemon of our own: " << s_failure.toStdString();
    }

    static PulseAudioDaemon &daemon() { return *s_daemon; }

private:
    static inline std::unique_ptr<PulseAudioDaemon> s_daemon;
    static inline QString s_failure;
};

} // namespace quill::test
