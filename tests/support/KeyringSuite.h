// The base of a test suite whose tests use a private keyring: one for the suite, since the process
// keeps its first session bus; the suite's tests are skipped with the reason when it can't start.
#pragma once

#include "support/PrivateKeyring.h"

#include <gtest/gtest.h>

namespace quill::test {

class KeyringSuite : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_keyring = new PrivateKeyring;
        s_started = s_keyring->start();
    }

    static void TearDownTestSuite()
    {
        delete s_keyring;
        s_keyring = nullptr;
    }

    void SetUp() override
    {
        if (!s_started)
            GTEST_SKIP() << "no private keyring: " << s_keyring->failureReason().toStdString();
    }

    static PrivateKeyring &keyring() { return *s_keyring; }

private:
    static inline PrivateKeyring *s_keyring = nullptr;
    static inline bool s_started = false;
};

} // namespace quill::test
