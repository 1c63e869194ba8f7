/*
 * Feeds encoded call frames to an exported service and checks that it either passes the call to
 * its object and gives back the encoded reply, or takes nothing. The object answers at once with
 * fixed values and records the names it was asked to collect, which shows whether a call reached
 * it. The delivery helper strips the length prefix and gathers both outcomes: whether the call was
 * taken and which reply came.
 */
#include "protocol/exported_service.h"

#include <gtest/gtest.h>

#include <optional>

#include "protocol/wire_format.h"

namespace tessary::protocol {
namespace {

class AnsweringObject final : public HelperServiceProtocol {
 public:
  void version(VersionReply reply) override { reply(7); }
  void collect(std::string operationName, CollectReply reply) override {
    names.push_back(operationName);
    reply(Bytes{4, 2});
  }
  void uninstall(UninstallReply reply) override { reply(false); }
  std::vector<std::string> names;
};

std::span<const std::uint8_t> payloadOf(const Bytes& frame) { return std::span(frame).subspan(lengthPrefix); }

struct Delivery {
  bool taken = false;
  std::optional<Bytes> reply;
};

// The callback writes to a local variable through a reference, so the object must answer before
// receive returns. A later answer could find that variable gone.
Delivery deliver(ExportedService& service, const Bytes& frame) {
  Delivery delivery;
  delivery.taken = service.receive(payloadOf(frame), [&](Bytes reply) { delivery.reply = std::move(reply); });
  return delivery;
}

TEST(ExportedServiceTest, EachCallIsAnsweredOnceInItsReplyKind) {
  auto object = std::make_shared<AnsweringObject>();
  ExportedService service(helperServiceInterface(), object);
  const std::pair<Bytes, Bytes> cases[] = {
      {encodeVersionCall(1), encodeIntegerReply(1, 7)},
      {encodeCollectCall(2, "counters"), encodeCollectReply(2, Bytes{4, 2})},
      {encodeUninstallCall(3), encodeBooleanReply(3, false)},
  };
  for (const auto& [call, reply] : cases) {
    const Delivery delivery = deliver(service, call);
    EXPECT_TRUE(delivery.taken);
    EXPECT_EQ(delivery.reply, reply);
  }
  EXPECT_EQ(object->names, std::vector<std::string>{"counters"});
}

TEST(ExportedServiceTest, RefusesWhatTheInterfaceDoesNotExportAndWhatIsNoCall) {
  auto object = std::make_shared<AnsweringObject>();
  ExportedService versionOnly({"HelperServiceProtocol", {"versionWithReply:"}}, object);
  Bytes truncated = encodeCollectCall(4, "energy");
  // Cuts the last byte of the name; the next line lowers the prefix from 19 to 18 to match. The
  // frame's length is then right and the fault lies inside: the name announces 6 bytes and 5 are
  // left.
  truncated.pop_back();
  truncated[0] = static_cast<std::uint8_t>(truncated[0] - 1);
  for (const Bytes& frame :
       {encodeCollectCall(4, "energy"), encodeUninstallCall(5), encodeChallengeEcho(Bytes{1}), truncated}) {
    const Delivery delivery = deliver(versionOnly, frame);
    EXPECT_FALSE(delivery.taken);
    EXPECT_FALSE(delivery.reply);
  }
  EXPECT_TRUE(object->names.empty());
  EXPECT_TRUE(deliver(versionOnly, encodeVersionCall(6)).taken);
}

}  // namespace
}  // namespace tessary::protocol
