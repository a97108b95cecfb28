// Stores a service key in the keyring of the session bus it is started on, as a signed-in user's
// earlier run would have: store_service_key <key>. Exits 0 once written.
#include "platform/linux/system/KeychainSecretStore.h"
#include "service/AuthenticationManager.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

using namespace quill;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    KeychainSecretStore keyring;
    int status = 1;
    QTimer::singleShot(0, &app, [&] {
        [](KeychainSecretStore &store, QByteArray key, int &result) -> QCoro::Task<> {
            try {
                co_await store.write(AuthenticationManager::keychainService, AuthenticationManager::keychainAccount,
                                     key);
                result = 0;
            } catch (const std::exception &error) {
                std::fprintf(stderr, "%s\n", error.what());
            }
            QCoreApplication::quit();
        }(keyring, QByteArray(argv[1]), status);
    });
    QCoreApplication::exec();
    return status;
}
