// One rebuild of the tray menu, signed in with 100 personas and 100 knowledge cards: the model
// computed from the settings and the QMenu with its submenus drawn anew.
#include "app/ActivationPolicy.h"
#include "app/shell/MenuBarController.h"
#include "platform/KeyValueStore.h"
#include "service/AuthenticationManager.h"
#include "service/QuillbendAPIClientProtocol.h"
#include "settings/AppConfigStore.h"
#include "support/FakeSecretStore.h"
#include "support/TaskRunner.h"

#include <QMenu>

#include <benchmark/benchmark.h>

namespace quill {
namespace {

// Returns 100 personas and 100 cards, and every other call returns at once. Each persona name
// contains '&', which QAction text treats as a mnemonic marker.
class ListingClient final : public QuillbendAPIClientProtocol
{
public:
    QCoro::Task<UserInfoResponse> fetchUserInfo() const override { co_return UserInfoResponse {}; }
    QCoro::Task<QList<PersonaResponse>> fetchPersonas() const override
    {
        QList<PersonaResponse> personas;
        for (int i = 0; i < 100; ++i) {
            PersonaResponse persona;
            persona.personaId = QStringLiteral("persona-%1").arg(i);
            persona.name = QStringLiteral("Persona & voice %1").arg(i);
            personas.append(persona);
        }
        co_return personas;
    }
    QCoro::Task<QList<KnowledgeCardResponse>> fetchKnowledgeCards(QString) const override
    {
        QList<KnowledgeCardResponse> cards;
        for (int i = 0; i < 100; ++i) {
            KnowledgeCardResponse card;
            card.knowledgeCardId = QStringLiteral("card-%1").arg(i);
            card.name = QStringLiteral("Knowledge card %1").arg(i);
            cards.append(card);
        }
        co_return cards;
    }
    QCoro::Task<> streamQuery(WritingSessionQueryRequest, RewriteQueryCallbacks, StreamCancellation) const override
    {
        co_return;
    }
    QCoro::Task<> processDictation(DictationUploadForm, CombinedDictationCallbacks, StreamCancellation) const override
    {
        co_return;
    }
};

void BM_StatusMenuRebuild(benchmark::State &state)
{
    test::FakeSecretStore secrets;
    // A stored key is in place and loaded to completion before the controller exists.
    secrets.items.insert({AuthenticationManager::keychainService, AuthenticationManager::keychainAccount},
                         QByteArray("qb_") + QByteArray(40, 'k'));
    AuthenticationManager auth(secrets);
    test::runTask(auth.loadStoredKeys());
    InMemoryKeyValueStore defaults;
    AppConfigStore config(defaults);
    GlobalDefaults globals = config.globalDefaults();
    globals.defaultPersonaId = QStringLiteral("persona-7");
    // Every third card, from 0 to 99, makes 34 default card ids.
    for (int i = 0; i < 100; i += 3)
        globals.defaultKnowledgeCardIds.append(QStringLiteral("card-%1").arg(i));
    config.setGlobalDefaults(globals);
    ActivationPolicy activation;

    MenuBarController::Services services;
    services.auth = &auth;
    services.config = &config;
    services.activation = &activation;
    // Each request gets a new ListingClient.
    services.makeAPIClient = [] { return std::make_shared<ListingClient>(); };
    MenuBarController controller(services, {});
    test::runTask(controller.loadPersonasAndCards());
    // Delivers the controller's queued calls at once, so results posted back that way are in the
    // cache before the check below.
    QCoreApplication::sendPostedEvents(&controller, QEvent::MetaCall);
    if (controller.cachedPersonas().size() != 100 || controller.cachedKnowledgeCards().size() != 100) {
        state.SkipWithError("the lists did not load");
        return;
    }
    for (auto _ : state) {
        // The rebuild is posted, then delivered within the same iteration, so each iteration times
        // one complete rebuild.
        controller.requestRebuild();
        QCoreApplication::sendPostedEvents(&controller, QEvent::MetaCall);
    }
    // findChildren searches recursively, so actions held by child objects of the menu, such as its
    // submenus, are counted too.
    state.counters["actions"] = double(controller.menu()->findChildren<QAction *>().size());
}
// MinTime makes the library keep iterating for at least 1 s.
BENCHMARK(BM_StatusMenuRebuild)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace
} // namespace quill
