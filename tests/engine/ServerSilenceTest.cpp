// The bound on a quiet server of an operation the host cannot cancel (a
// card void here), over the pinpad simulator and the scripted WebSocket
// client: it holds only while the kit waits for the server alone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SessionTestSupport.h"
#include "morvane/engine/ServerMessages.h"
#include "morvane/engine/WebsocketComm.h"

namespace morvane {
namespace {

using testing::called;
using testing::EngineSessionTest;
using testing::reply;
using tools::PinpadSimulator;

class ServerSilenceTest : public EngineSessionTest {
  protected:
    void startVoid() {
        startSession(testing::Operation::CardVoid);
        // As the void classes do, before the kit has sent anything.
        conn->boundServerSilence();
    }

    bool givenUp() const {
        for (const auto& call : journal->calls()) {
            if (call.member == "voidTransactionFailed") {
                return true;
            }
        }
        return false;
    }
};

// While the pinpad reads the card, or the host is asked for card data, the
// kit waits for them and not for the server: a text the server shows
// meanwhile, whose reply goes out, starts no bound however long the wait
// lasts. The reply that ends the wait (the card read's, the host's answer)
// starts it, and a server quiet for 60 s after that gives the void up as
// before: CONNECTION_ERROR, its link closed with 1000, "Erro de conexão".
TEST_F(ServerSilenceTest, AVoidIsNotGivenUpWhileTheKitWaitsForThePinpadOrTheHost) {
    const struct {
        const char* name;
        std::function<void()> startWait;
        std::function<void()> endWait;
        Bytes endReply;
    } cases[] = {
        {"a card read",
         [this] {
             // The card is not there yet: the read runs on, polled.
             pinpad->failNext(PinpadSimulator::Fault::Silence);
             serverSays("GCR000000");
             pinpad->waitUntilQuiet();
             advance(0.1);
             EXPECT_TRUE(logs->contains("PP Processing, result = 1"));
         },
         [this] {
             pinpad->send(PinpadSimulator::frame("GCR000003abc"));
             pinpad->waitUntilQuiet();
             advance(0.1);
         },
         reply(0, "abc")},
        {"card data asked of the host", [this] { serverSays("ECL"); },
         [this] {
             conn->wsComm()->sendBytes(*ServerMessages::cardLast4Digits("4321"),
                                       WebsocketComm::Content::CardData);
         },
         *ServerMessages::cardLast4Digits("4321")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startVoid();
        c.startWait();
        // The server shows a text while the kit waits.
        serverSays("DSA003abc000");
        ASSERT_EQ(replies(), std::vector<Bytes>{reply(0)});
        for (int k = 0; k < 6; ++k) {
            advance(30);
        }
        EXPECT_FALSE(givenUp());
        EXPECT_FALSE(ws->closeRequest());

        c.endWait();
        ASSERT_EQ(replies(), (std::vector<Bytes>{reply(0), c.endReply}));
        advance(59);
        EXPECT_FALSE(givenUp());
        EXPECT_FALSE(ws->closeRequest());
        advance(1);
        ASSERT_TRUE(testing::pumpUntil([&] { return givenUp(); }));
        EXPECT_EQ(journal->calls().back(), testing::shown("Erro de conexão", 15));
        std::size_t failures = 0;
        for (const auto& call : journal->calls()) {
            if (call.member == "voidTransactionFailed") {
                ++failures;
                EXPECT_EQ(call, called("voidTransactionFailed", MessageHandler::CONNECTION_ERROR));
            }
        }
        EXPECT_EQ(failures, 1u);
        ASSERT_TRUE(ws->closeRequest());
        EXPECT_EQ(ws->closeRequest()->code, 1000);
    }
}

}  // namespace
}  // namespace morvane
