/*
 * Tests the link-local DHCP responder at three levels: the packet handler alone, a running
 * responder reached over real sockets, and stock DHCP clients. The handler tests build a request
 * in memory, pass it through the reply builder and compare the result byte by byte. The socket
 * tests join two network namespaces by veth links, start the responder in the server one and send
 * from the client one; the client tests then let udhcpc or dhclient configure an interface. The
 * same request builder and reply checker serve both the handler and the socket tests, so an
 * expected reply is spelled out once.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dhcp/reply.h"
#include "lumatuner.h"
#include "support/netns.h"
#include "support/signals.h"
#include "support/timing.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kServer = 0xA9FE0101;  // 169.254.1.1
// Splits the 24-bit DEVICE_OUI into its three bytes in the order they stand in a hardware address,
// highest first, so the requests follow the constant if it changes.
constexpr uint8_t kOui[3] = {(DEVICE_OUI >> 16) & 0xFF,
                             (DEVICE_OUI >> 8) & 0xFF, DEVICE_OUI & 0xFF};

// A box's request as a stock client sends it, every header field set to a
// value of its own so that "as received" can be checked field by field.
Bytes box_request(uint8_t type, uint8_t x = 0x12, uint8_t y = 0x34,
                  size_t size = 300) {
  // The buffer starts at 244 bytes or more so that the fixed writes up to the cookie stay in range
  // even for a shorter requested size; the final resize cuts it down.
  Bytes b(size < 244 ? 244 : size, 0);
  b[0] = 1;     // op BOOTREQUEST
  b[1] = 1;     // htype
  b[2] = 6;     // hlen
  b[3] = 2;     // hops
  b[4] = 0xDE;  // xid
  b[5] = 0xAD;
  b[6] = 0xBE;
  b[7] = 0xEF;
  b[8] = 0x01;  // secs
  b[9] = 0x02;
  b[10] = 0x80;  // flags: broadcast
  for (int i = 0; i < 4; i++) {
    b[12 + i] = static_cast<uint8_t>(10 + i);  // ciaddr
    b[16 + i] = static_cast<uint8_t>(20 + i);  // yiaddr
    b[20 + i] = static_cast<uint8_t>(30 + i);  // siaddr
    b[24 + i] = static_cast<uint8_t>(40 + i);  // giaddr
  }
  // The client hardware address fills bytes 28 to 33. The handler tests vary its last two bytes, x
  // and y, because the offered address is made from them.
  b[28] = kOui[0];
  b[29] = kOui[1];
  b[30] = kOui[2];
  b[31] = 0x77;
  b[32] = x;
  b[33] = y;
  // Fills the rest of the hardware address field and the two name fields with a pattern, wrapped
  // to a byte, in which neighbours differ by 7. A reply that clears or shifts this area then shows
  // up in expect_reply.
  for (size_t i = 34; i < 236; i++) b[i] = static_cast<uint8_t>(i * 7 + 3);
  b[236] = 0x63;
  b[237] = 0x82;
  b[238] = 0x53;
  b[239] = 0x63;
  // The 18 option bytes occupy offsets 240 to 257, with the message type value at 242 and the end
  // marker 255 at 257. Tests that append options write over offset 257, so adding or removing an
  // option here means moving those writes too.
  const uint8_t options[] = {53,   1, type, 61, 7, 1, kOui[0], kOui[1], kOui[2],
                             0x77, x, y,    55, 3, 1, 3,       51,      255};
  for (size_t i = 0; i < sizeof(options) && 240 + i < b.size(); i++)
    b[240 + i] = options[i];
  // Cuts or keeps the packet at the exact size asked for. With size 243 the last byte left is the
  // message type value; with 242 that value is gone.
  b.resize(size);
  return b;
}

// Takes the bytes by value, so f edits a copy and the request passed in can be reused for further
// cases.
template <typename F>
Bytes changed(Bytes b, F f) {
  f(b);
  return b;
}

// Runs the request through the handler; empty when it is not answered.
Bytes answer(const Bytes &request, uint32_t server) {
  // The request is appended at the packet's end pointer and the reply is read back from the same
  // packet, between start and end. Nothing here checks the room, so a request must fit the
  // packet's buffer; the longest used is 548 bytes.
  lumatuner_pkt_t pkt;
  lumatuner_pkt_reset(&pkt);
  std::copy(request.begin(), request.end(), pkt.end);
  pkt.end += request.size();
  if (!lumatuner::dhcp::build_reply(&pkt, server)) return {};
  return Bytes(pkt.start, pkt.end);
}

// Reads four bytes in network order whatever the host's byte order. The caller must make sure that
// at + 3 is inside the vector, since the index is not checked.
uint32_t be32(const Bytes &b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) |
         (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
}

// Checks every byte of a reply against the request it answers.
void expect_reply(const Bytes &request, const Bytes &reply, uint8_t type,
                  uint32_t server) {
  // Has to be an ASSERT: every later check indexes up to byte 299. It leaves only this function,
  // so the calling test goes on after a failure.
  ASSERT_EQ(reply.size(), 300u);
  EXPECT_EQ(reply[0], 2) << "op";
  // Covers htype, hlen, hops, xid, secs, flags and ciaddr, all of which must come back unchanged.
  for (size_t i = 1; i < 16; i++)
    EXPECT_EQ(reply[i], request[i]) << "htype..ciaddr byte " << i;
  EXPECT_EQ(reply[16], 169);
  EXPECT_EQ(reply[17], 254);
  EXPECT_EQ(reply[18], request[32]) << "yiaddr X";
  EXPECT_EQ(reply[19], request[33]) << "yiaddr Y";
  EXPECT_EQ(be32(reply, 20), 0u) << "siaddr";
  for (size_t i = 24; i < 236; i++)
    EXPECT_EQ(reply[i], request[i]) << "giaddr/chaddr/sname/file byte " << i;
  EXPECT_EQ(be32(reply, 236), 0x63825363u) << "cookie";
  // The reply's options have a fixed order and layout: message type at 240, then the server
  // identifier, whose four address bytes begin at 245.
  const Bytes head = {53, 1, type, 54, 4};
  EXPECT_EQ(Bytes(reply.begin() + 240, reply.begin() + 245), head);
  EXPECT_EQ(be32(reply, 245), server) << "server identifier";
  const Bytes rest = {51, 4,    0x00, 0x09, 0x3A, 0x80, 1,
                      4,  0xFF, 0xFF, 0x00, 0x00, 255};
  EXPECT_EQ(Bytes(reply.begin() + 249, reply.begin() + 262), rest);
  for (size_t i = 262; i < 300; i++) EXPECT_EQ(reply[i], 0) << "pad " << i;
}

// One request and the message type its reply must carry. The name becomes part of the test's name,
// so it has to be unique and limited to letters, digits and underscores.
struct HandlerCase {
  const char *name;
  Bytes request;
  uint8_t reply_type;  // 0: no reply
};

// Most refusal cases change one property of a discover that is otherwise answered, so a failure
// points to the check concerned. The size cases sit on both sides of the limit: 243 bytes still
// include the message type value and get an offer, 242 do not and get nothing.
std::vector<HandlerCase> handler_cases() {
  const Bytes discover = box_request(1);
  return {
      {"DiscoverGetsOffer", discover, 2},
      {"RequestGetsAck", box_request(3), 5},
      {"RequestNamingAnotherServerGetsAck",
       changed(box_request(3, 0x12, 0x34, 320),
               [](Bytes &b) {
                 const uint8_t opt[] = {54, 4, 10, 0, 0, 1, 255};
                 std::copy(opt, opt + sizeof(opt), b.begin() + 257);
               }),
       5},
      {"LastBytes0000", box_request(1, 0x00, 0x00), 2},
      {"LastBytesFFFF", box_request(3, 0xFF, 0xFF), 5},
      {"Request548Bytes", box_request(1, 0x12, 0x34, 548), 2},
      {"Exactly243Bytes", box_request(1, 0x12, 0x34, 243), 2},
      {"Exactly242Bytes", box_request(1, 0x12, 0x34, 242), 0},
      {"Exactly240Bytes", box_request(1, 0x12, 0x34, 240), 0},
      {"Shorter239Bytes", box_request(1, 0x12, 0x34, 239), 0},
      {"Empty", Bytes{}, 0},
      {"OtherOuiFirstByte", changed(discover, [](Bytes &b) { b[28] ^= 1; }), 0},
      {"OtherOuiSecondByte", changed(discover, [](Bytes &b) { b[29] ^= 1; }),
       0},
      {"OtherOuiThirdByte", changed(discover, [](Bytes &b) { b[30] ^= 1; }), 0},
      {"NoMagicCookie", changed(discover, [](Bytes &b) { b[239] = 0x62; }), 0},
      {"ZeroCookie",
       changed(
           discover,
           [](Bytes &b) { std::fill(b.begin() + 236, b.begin() + 240, 0); }),
       0},
      {"PadBeforeMessageType",
       changed(discover,
               [](Bytes &b) {
                 // Moves the message type from offset 240 to 241. Dropping the last byte keeps the
                 // size at 300, so only the position can cause the refusal.
                 b.insert(b.begin() + 240, 0);
                 b.pop_back();
               }),
       0},
      {"HostNameBeforeMessageType",
       changed(discover,
               [](Bytes &b) {
                 // A complete, well-formed option placed first. The message type is then at 243,
                 // and the request must go unanswered although a walk through the options would
                 // find it.
                 const uint8_t opt[] = {12, 1, 'b'};
                 b.insert(b.begin() + 240, opt, opt + 3);
                 b.resize(300);
               }),
       0},
      {"MessageTypeLength2", changed(discover, [](Bytes &b) { b[241] = 2; }),
       0},
      {"MessageTypeLength0", changed(discover, [](Bytes &b) { b[241] = 0; }),
       0},
      {"Release", box_request(7), 0},
      {"Inform", box_request(8), 0},
      {"Decline", box_request(4), 0},
      {"Offer", box_request(2), 0},
      {"Ack", box_request(5), 0},
      {"Type0", box_request(0), 0},
      {"Type255", box_request(255), 0},
  };
}

// googletest picks this overload up by argument type and prints the case's name in messages
// instead of a dump of its contents.
void PrintTo(const HandlerCase &c, std::ostream *os) { *os << c.name; }

class HandlerTest : public testing::TestWithParam<HandlerCase> {};

TEST_P(HandlerTest, AnswersOnlyBoxDiscoverAndRequest) {
  const HandlerCase &c = GetParam();
  Bytes reply = answer(c.request, kServer);
  if (c.reply_type == 0) {
    EXPECT_TRUE(reply.empty());
    return;
  }
  expect_reply(c.request, reply, c.reply_type, kServer);
}

INSTANTIATE_TEST_SUITE_P(Requests, HandlerTest,
                         testing::ValuesIn(handler_cases()),
                         [](const testing::TestParamInfo<HandlerCase> &i) {
                           return i.param.name;
                         });

// Plays the client's side of a full exchange: the address and server identifier from the offer are
// sent back in the request, and the acknowledgement must repeat the address.
TEST(Handler, OfferAndAckCarryTheSameAddress) {
  Bytes offer = answer(box_request(1, 0x12, 0x34), kServer);
  ASSERT_EQ(offer.size(), 300u);
  // 0x12 is 18 and 0x34 is 52, so the hardware address ending in 12:34 yields 169.254.18.52.
  EXPECT_EQ(be32(offer, 16), 0xA9FE1234u);  // 169.254.18.52
  Bytes request = box_request(3, 0x12, 0x34, 320);
  // Option 50 returns the offered address from bytes 16 to 19 and option 54 the server identifier
  // from bytes 245 to 248. The size check above must come first, because an unanswered discover
  // gives an empty vector.
  const uint8_t opt[] = {50, 4, offer[16],  offer[17],  offer[18],  offer[19],
                         54, 4, offer[245], offer[246], offer[247], offer[248],
                         255};
  std::copy(opt, opt + sizeof(opt), request.begin() + 257);
  Bytes ack = answer(request, kServer);
  ASSERT_EQ(ack.size(), 300u);
  EXPECT_EQ(ack[242], 5);
  EXPECT_EQ(be32(ack, 16), be32(offer, 16));
}

// The identifier in the reply comes from the server argument; the wildcard constant is expected to
// appear as 169.254.255.255.
TEST(Handler, ServerIdentifierIsTheGivenOne) {
  Bytes reply = answer(box_request(1), lumatuner::dhcp::kAnyServerAddress);
  ASSERT_EQ(reply.size(), 300u);
  EXPECT_EQ(be32(reply, 245), 0xA9FEFFFFu);
}

// Over real sockets, in namespaces of the test's own.

struct Received {
  // Stays false on a time-out and also when a socket step fails, because the other fields mean
  // something only once it is true.
  bool got = false;
  Bytes data;
  // Address and port are stored in host byte order, ready to compare with constants such as
  // kServer.
  uint32_t from_ip = 0;
  uint16_t from_port = 0;
};

// From port 68 of interface ifname, broadcasts request to port 67 and waits
// up to wait_ms for a datagram on port 68 carrying the request's xid.
Received exchange(const lttest::Netns &ns, const std::string &ifname,
                  const Bytes &request, int wait_ms) {
  Received r;
  // The ASSERT macros return from this lambda, not from exchange. After a failed step the caller
  // therefore still gets r, with got false.
  ns.exec([&] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    // The client namespace has no route: the request leaves by its link.
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                         static_cast<socklen_t>(ifname.size())),
              0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(68);
    // Binds port 68 before sending, so that a quick reply finds its socket already there.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(67);
    to.sin_addr.s_addr = htonl(0xFFFFFFFF);
    ASSERT_EQ(sendto(s, request.data(), request.size(), 0,
                     reinterpret_cast<sockaddr *>(&to), sizeof(to)),
              static_cast<ssize_t>(request.size()))
        << std::strerror(errno);
    // The deadline is fixed once and the remaining time worked out on each pass, so unrelated
    // datagrams cannot stretch the wait beyond wait_ms.
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    uint8_t buf[2048];
    while (!r.got) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) break;
      pollfd p{s, POLLIN, 0};
      // A time-out or an interrupted poll goes back to the top, where the remaining time decides
      // whether to stop.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(s, buf, sizeof(buf), 0,
                           reinterpret_cast<sockaddr *>(&from), &len);
      // The xid is at bytes 4 to 7. Checking for 8 received bytes first keeps the comparison from
      // reading bytes left in the buffer by nothing or by an earlier datagram.
      if (n < 8 || std::memcmp(buf + 4, request.data() + 4, 4) != 0) continue;
      r.got = true;
      r.data.assign(buf, buf + n);
      r.from_ip = ntohl(from.sin_addr.s_addr);
      r.from_port = ntohs(from.sin_port);
    }
    close(s);
  });
  return r;
}

// Creates the responder inside the namespace, since a socket belongs to the network namespace it
// is opened in. The caller owns the result, which is null when creation fails.
lumatuner_dhcp_t *create_in(const lttest::Netns &ns, uint32_t bind_address) {
  lumatuner_dhcp_t *d = nullptr;
  ns.exec([&] { d = lumatuner_dhcp_create(bind_address); });
  return d;
}

// Empty when IP_PKTINFO gives the interface a datagram arrived on, else what
// it gives: a responder bound to an address drops what came in on another
// link by that index. Found by one datagram to this process over loopback.
// qemu-user (7.2) hands the control message to a program of the other byte
// order unconverted, so under qemu-s390x the index reads byte-swapped.
std::string arrival_interface_misreported() {
  // The static initializer runs the probe once per process, and later calls return the stored
  // answer.
  static const std::string why = [] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string("no socket");
    int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int index = -1;
    // The order matters: the option is on before the datagram is sent, and getsockname puts the
    // port chosen by the kernel into a, which sendto then uses as the destination.
    if (setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) == 0 &&
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0 &&
        sendto(s, "x", 1, 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)) ==
            1) {
      char byte;
      iovec iov{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      // MSG_DONTWAIT keeps the probe from hanging if the datagram is not there; index then stays
      // -1 and the result is a message rather than an empty string.
      if (recvmsg(s, &msg, MSG_DONTWAIT) == 1)
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            // Copied out because the control data need not be aligned for in_pktinfo.
            std::memcpy(&info, CMSG_DATA(c), sizeof(info));
            index = info.ipi_ifindex;
          }
    }
    close(s);
    int lo = static_cast<int>(if_nametoindex("lo"));
    // With lo at index 1, a byte-swapped reading gives 16777216, which differs and is reported.
    if (index == lo) return std::string();
    return "IP_PKTINFO gives interface " + std::to_string(index) +
           " for a datagram over lo, whose index is " + std::to_string(lo);
  }();
  return why;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and must
// end the test itself. The do/while wrapper lets it follow an if without braces.
#define LT_REQUIRE_ARRIVAL_INTERFACE()                              \
  do {                                                              \
    std::string why_ = arrival_interface_misreported();             \
    if (!why_.empty())                                              \
      GTEST_SKIP() << "a responder bound to an address filters by " \
                      "the arrival interface: "                     \
                   << why_;                                         \
  } while (0)

// A server namespace and a client namespace joined by one veth pair, or by
// two when two links are asked for; the server's ends carry 169.254.1.1 and
// 169.254.2.1. Neither namespace has a default route.
struct Link {
  lttest::Netns server{"ltds"};
  lttest::Netns client{"ltdc"};
  // True only if every setup command worked. A constructor cannot use ASSERT, so each test checks
  // this before going on.
  bool ok = false;

  explicit Link(int links = 1, const std::string &client_mac = "") {
    ok = lttest::veth(server, "srv0", "169.254.1.1/16", client, "cli0", "");
    if (ok && links > 1)
      ok = lttest::veth(server, "srv1", "169.254.2.1/16", client, "cli1", "");
    // The interface is taken down for the change of hardware address and brought up again; the &&
    // chain makes a failure of any step show in ok.
    if (ok && !client_mac.empty())
      ok = client.run("ip link set cli0 down && ip link set cli0 address " +
                      client_mac + " && ip link set cli0 up") == 0;
  }
};

// Lets a unique_ptr own a responder, which also covers tests that leave early through an ASSERT.
// In the tests the responder is declared after its namespace or link, so it is destroyed first.
struct ResponderDeleter {
  void operator()(lumatuner_dhcp_t *d) const { lumatuner_dhcp_destroy(d); }
};
using Responder = std::unique_ptr<lumatuner_dhcp_t, ResponderDeleter>;

TEST(Create, RefusesAddressesOutsideLinkLocalEvenOnAnInterface) {
  LT_REQUIRE_NETNS();
  const uint32_t refused[] = {0xC0A80101 /* 192.168.1.1 */,
                              0xA9FDFFFF /* 169.253.255.255 */,
                              0xA9FF0001 /* 169.255.0.1 */};
  lttest::Netns ns("ltdr");
  for (uint32_t ip : refused) {
    char cmd[96];
    std::snprintf(cmd, sizeof(cmd), "ip addr add %u.%u.%u.%u/32 dev lo",
                  ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    // Each address is really put on lo first, so that a refusal cannot be explained by the address
    // being absent.
    ASSERT_EQ(ns.run(cmd), 0) << cmd;
    Responder d(create_in(ns, ip));
    EXPECT_EQ(d, nullptr) << cmd;
  }
}

TEST(Create, AcceptsLinkLocalAddressOfAnInterface) {
  LT_REQUIRE_NETNS();
  lttest::Netns ns("ltda");
  ASSERT_EQ(ns.run("ip addr add 169.254.1.1/16 dev lo"), 0);
  Responder d(create_in(ns, kServer));
  EXPECT_NE(d, nullptr);
}

TEST(Create, RefusesLinkLocalAddressOnNoInterface) {
  LT_REQUIRE_NETNS();
  lttest::Netns ns("ltdn");
  ASSERT_EQ(ns.run("ip addr add 169.254.1.1/16 dev lo"), 0);
  Responder d(create_in(ns, 0xA9FE0909));
  EXPECT_EQ(d, nullptr);
}

TEST(Create, FailsWhenPort67IsTaken) {
  LT_REQUIRE_NETNS();
  lttest::Netns ns("ltdp");
  ASSERT_EQ(ns.run("ip addr add 169.254.1.1/16 dev lo"), 0);
  ns.exec([&] {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(67);
    // This socket takes port 67 on all addresses and without SO_REUSEADDR, so it conflicts with a
    // wildcard responder as well as with one bound to 169.254.1.1.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    EXPECT_EQ(lumatuner_dhcp_create(0), nullptr);
    EXPECT_EQ(lumatuner_dhcp_create(kServer), nullptr);
    close(s);
    Responder d(lumatuner_dhcp_create(0));
    EXPECT_NE(d, nullptr) << "free again once the other socket is gone";
  });
}

TEST(Create, DestroyReturnsWithinAboutASecond) {
  LT_REQUIRE_NETNS();
  lttest::Netns ns("ltdd");
  lumatuner_dhcp_t *d = create_in(ns, 0);
  ASSERT_NE(d, nullptr);
  // Gives the responder's thread time to start and settle into waiting, so that the measured stop
  // is that of an idle responder.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long ms = lttest::ms_taken([&] { lumatuner_dhcp_destroy(d); });
  EXPECT_LT(ms, 3000);
}

TEST(Create, DestroyReturnsWithinAboutASecondWhileSignalsHitItsThread) {
  LT_REQUIRE_NETNS();
  lttest::Netns ns("ltds");
  lttest::SignalsAtNewThreads host;
  lumatuner_dhcp_t *d = create_in(ns, 0);
  ASSERT_NE(d, nullptr);
  host.aim(200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Without this check the test could pass with hardly any signal delivered and prove nothing
  // about them.
  EXPECT_GE(host.sent(), 3);
  lttest::Watchdog watchdog("lumatuner_dhcp_destroy with signals", 30);
  long ms = lttest::ms_taken([&] { lumatuner_dhcp_destroy(d); });
  EXPECT_LT(ms, 3000);
}

// The responder's own SO_REUSEADDR must not let a second one share the port
// and answer every request twice; responders of two links may coexist.
TEST(Create, SecondResponderForTheSamePortFails) {
  LT_REQUIRE_NETNS();
  lttest::Netns ns("ltd2");
  ASSERT_EQ(ns.run("ip addr add 169.254.1.1/16 dev lo"), 0);
  ns.exec([&] {
    Responder first(lumatuner_dhcp_create(0));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(lumatuner_dhcp_create(0), nullptr);
    EXPECT_EQ(lumatuner_dhcp_create(kServer), nullptr);
    first.reset();
    Responder again(lumatuner_dhcp_create(kServer));
    EXPECT_NE(again, nullptr) << "free again once the first is destroyed";
    // The reverse order of the case above: here the responder bound to an address comes first and
    // the wildcard one must be refused.
    EXPECT_EQ(lumatuner_dhcp_create(0), nullptr);
  });
}

struct SocketCase {
  const char *name;
  uint32_t bind_address;
  uint32_t server_id;
};

void PrintTo(const SocketCase &c, std::ostream *os) { *os << c.name; }

class OverSockets : public testing::TestWithParam<SocketCase> {};

TEST_P(OverSockets, OfferReachesPort68OfTheClientWithoutARoute) {
  LT_REQUIRE_NETNS();
  const SocketCase &c = GetParam();
  if (c.bind_address != 0) LT_REQUIRE_ARRIVAL_INTERFACE();
  Link link;
  ASSERT_TRUE(link.ok);
  // Confirms the premise of the test: neither side has a default route that could explain how the
  // offer gets through.
  EXPECT_EQ(link.server.output("ip route show default"), "");
  EXPECT_EQ(link.client.output("ip route show default"), "");
  Responder d(create_in(link.server, c.bind_address));
  ASSERT_NE(d, nullptr);
  Bytes discover = box_request(1, 0x12, 0x34);
  Received r = exchange(link.client, "cli0", discover, 5000);
  ASSERT_TRUE(r.got) << "no OFFER";
  EXPECT_EQ(r.from_port, 67);
  EXPECT_EQ(r.from_ip, kServer) << "sent from the server's end of the link";
  expect_reply(discover, r.data, 2, c.server_id);
}

INSTANTIATE_TEST_SUITE_P(
    Responder, OverSockets,
    testing::Values(SocketCase{"Wildcard", 0, 0xA9FEFFFF},
                    SocketCase{"LinkAddress", kServer, kServer}),
    [](const testing::TestParamInfo<SocketCase> &i) { return i.param.name; });

// The responder's thread may be in the middle of a request when destroy
// asks it to stop: requests keep arriving all through the stop.
TEST(OverSockets, StopDuringAStreamOfRequests) {
  LT_REQUIRE_NETNS();
  Link link;
  ASSERT_TRUE(link.ok);
  // Held as a raw pointer because destroy is called by hand, inside the timing. The ASSERTs stand
  // before the thread starts: returning while it was still joinable would end the process.
  lumatuner_dhcp_t *d = create_in(link.server, 0);
  ASSERT_NE(d, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  Bytes discover = box_request(1, 0x12, 0x34);
  std::thread client([&] {
    link.client.exec([&] {
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int on = 1;
      setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
      setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "cli0", 4);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(67);
      to.sin_addr.s_addr = htonl(0xFFFFFFFF);
      // One request about every half millisecond, sent until stop is set. The socket is not bound
      // to port 68, as this test looks at the stop and not at the replies.
      while (!stop.load()) {
        if (sendto(s, discover.data(), discover.size(), 0,
                   reinterpret_cast<sockaddr *>(&to), sizeof(to)) > 0)
          sent++;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      close(s);
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long ms = lttest::ms_taken([&] { lumatuner_dhcp_destroy(d); });
  // Sending continues for a while after destroy has returned, so requests cover the whole stop and
  // the moments after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Must be set before join, which would otherwise wait forever for the sending loop.
  stop.store(true);
  client.join();
  EXPECT_LT(ms, 3000);
  // Shows that there really was a stream. The 500 ms before the stop have room for up to about
  // 1000 sends, so 100 allows for a slow machine.
  EXPECT_GT(sent.load(), 100);
}

TEST(OverSocketsTwoLinks, WildcardAnswersOnEachLinkOutOfThatLink) {
  LT_REQUIRE_NETNS();
  Link link(2);
  ASSERT_TRUE(link.ok);
  Responder d(create_in(link.server, 0));
  ASSERT_NE(d, nullptr);
  Received first = exchange(link.client, "cli0", box_request(1), 5000);
  ASSERT_TRUE(first.got);
  EXPECT_EQ(first.from_ip, 0xA9FE0101u);
  Received second = exchange(link.client, "cli1", box_request(3), 5000);
  ASSERT_TRUE(second.got);
  EXPECT_EQ(second.from_ip, 0xA9FE0201u);
  EXPECT_EQ(second.data[242], 5);
}

TEST(OverSocketsTwoLinks, AddressResponderIgnoresTheOtherLink) {
  LT_REQUIRE_NETNS();
  LT_REQUIRE_ARRIVAL_INTERFACE();
  Link link(2);
  ASSERT_TRUE(link.ok);
  Responder d(create_in(link.server, 0xA9FE0201));  // on srv1
  ASSERT_NE(d, nullptr);
  // Silence can only be shown by waiting, here 1.5 seconds. The exchange on cli1 that follows
  // proves that the responder was running and ignored the first request by choice.
  EXPECT_FALSE(exchange(link.client, "cli0", box_request(1), 1500).got);
  Received r = exchange(link.client, "cli1", box_request(1), 5000);
  ASSERT_TRUE(r.got);
  EXPECT_EQ(be32(r.data, 245), 0xA9FE0201u);
}

TEST(OverSockets, UnansweredRequestGetsNothingOnTheWire) {
  LT_REQUIRE_NETNS();
  Link link;
  ASSERT_TRUE(link.ok);
  Responder d(create_in(link.server, 0));
  ASSERT_NE(d, nullptr);
  Bytes other = box_request(1);
  // Flips one bit in the first byte of the hardware address, which makes the vendor prefix a
  // foreign one.
  other[28] ^= 0x01;
  EXPECT_FALSE(exchange(link.client, "cli0", other, 1500).got);
}

// Stock DHCP clients against the responder.

struct TempDir {
  // Stays empty when the directory could not be made; the tests check for that, and the destructor
  // then removes nothing.
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/lt-dhcp-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty()) lttest::sh("rm -rf " + path);
  }
  std::string write(const std::string &name, const std::string &text,
                    bool executable = false) const {
    std::string p = path + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is complete on disk
    // before the file is made executable or run.
    std::ofstream(p) << text;
    if (executable) lttest::sh("chmod +x " + p);
    return p;
  }
};

enum class Client { kUdhcpc, kDhclient };

struct ClientCase {
  const char *name;
  Client client;
  uint32_t bind_address;
  const char *mac;
  // Written with its prefix length, as ip prints it. An empty string means that the client must
  // end up without an address.
  const char *expected;  // address on the client interface, "" for none
};

// Asks the shell whether the program can be found, so that tests for a client that is not
// installed are skipped and do not fail.
bool have(const char *program) {
  return lttest::sh(std::string("command -v ") + program +
                    " >/dev/null 2>&1") == 0;
}

// Runs the client once on cli0 of the client namespace with short time-outs;
// its script applies the address it obtains.
void run_client(const Link &link, Client client, const TempDir &dir) {
  // The client's exit status is ignored in both branches; the caller judges by the address found
  // on the interface and uses client.log to explain a failure.
  if (client == Client::kUdhcpc) {
    std::string script =
        dir.write("udhcpc.sh",
                  "#!/bin/sh\n"
                  "[ \"$1\" = bound ] && "
                  "ip addr add \"$ip/$mask\" dev \"$interface\"\n"
                  "exit 0\n",
                  true);
    link.client.run("udhcpc -i cli0 -n -q -f -t 3 -T 1 -s " + script + " >" +
                    dir.path + "/client.log 2>&1");
    return;
  }
  std::string script =
      dir.write("dhclient.sh",
                "#!/bin/sh\n"
                "case \"$reason\" in BOUND|RENEW|REBOOT)\n"
                "  ip addr add \"$new_ip_address/$new_subnet_mask\" dev "
                "\"$interface\";;\n"
                "esac\n"
                "exit 0\n",
                true);
  // Short limits make a client that gets no answer give up after about four seconds.
  std::string conf =
      dir.write("dhclient.conf", "timeout 4;\nretry 1;\ninitial-interval 1;\n");
  link.client.run("dhclient -1 -v -cf " + conf + " -sf " + script + " -pf " +
                  dir.path + "/pid -lf " + dir.path + "/lease cli0 >" +
                  dir.path + "/client.log 2>&1");
  // After a lease it lives on in the background to renew it.
  link.client.run("[ -f " + dir.path + "/pid ] && kill $(cat " + dir.path +
                  "/pid) 2>/dev/null");
}

void PrintTo(const ClientCase &c, std::ostream *os) { *os << c.name; }

class StockClient : public testing::TestWithParam<ClientCase> {};

TEST_P(StockClient, ObtainsAddressFromItsHardwareAddress) {
  LT_REQUIRE_NETNS();
  const ClientCase &c = GetParam();
  const char *program = c.client == Client::kUdhcpc ? "udhcpc" : "dhclient";
  if (!have(program)) GTEST_SKIP() << program << " is not installed";
  if (c.bind_address != 0) LT_REQUIRE_ARRIVAL_INTERFACE();
  Link link(1, c.mac);
  ASSERT_TRUE(link.ok);
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  Responder d(create_in(link.server, c.bind_address));
  ASSERT_NE(d, nullptr);
  run_client(link, c.client, dir);
  // The dollar sign is escaped for the shell, which would otherwise expand it within the double
  // quotes before awk sees it. Field 4 of the one-line output is the address with its prefix
  // length.
  std::string addrs =
      link.client.output("ip -4 -o addr show dev cli0 | awk \"{print \\$4}\"");
  // Read while dir still exists, and attached to the checks below so that a failure shows what the
  // client reported.
  std::string log = lttest::sh_output("cat " + dir.path + "/client.log");
  if (c.expected[0] == '\0')
    EXPECT_EQ(addrs, "") << log;
  else
    EXPECT_EQ(addrs, std::string(c.expected) + "\n") << log;
}

// The last two bytes of each hardware address give the expected address: ab:cd becomes 171.205 and
// 00:ff becomes 0.255. The two foreign prefixes differ in the third byte, 55, and in the first,
// 06. These addresses are literals and do not follow DEVICE_OUI, so a change of that constant has
// to be repeated here.
INSTANTIATE_TEST_SUITE_P(
    Clients, StockClient,
    testing::Values(ClientCase{"UdhcpcWildcard", Client::kUdhcpc, 0,
                               "02:4c:54:a0:12:34", "169.254.18.52/16"},
                    ClientCase{"UdhcpcLinkAddress", Client::kUdhcpc, kServer,
                               "02:4c:54:a0:ab:cd", "169.254.171.205/16"},
                    ClientCase{"UdhcpcOtherOui", Client::kUdhcpc, 0,
                               "02:4c:55:a0:12:34", ""},
                    ClientCase{"DhclientWildcard", Client::kDhclient, 0,
                               "02:4c:54:a0:12:34", "169.254.18.52/16"},
                    ClientCase{"DhclientLinkAddress", Client::kDhclient,
                               kServer, "02:4c:54:a0:00:ff",
                               "169.254.0.255/16"},
                    ClientCase{"DhclientOtherOui", Client::kDhclient, 0,
                               "06:4c:54:a0:12:34", ""}),
    [](const testing::TestParamInfo<ClientCase> &i) { return i.param.name; });

}  // namespace
