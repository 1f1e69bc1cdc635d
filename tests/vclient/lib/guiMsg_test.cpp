/*
 * Sends progress messages through GuiChannel to a real UDP socket on loopback and compares the
 * received JSON text, or the captured log, with what is expected. The kernel chooses the port, so
 * a listener has to exist before the channel that takes its number. Sending is best effort: a
 * missing listener goes unnoticed, and a message that cannot be sent ends in a log line instead of
 * an exception.
 */
#include "vclient/lib/guiMsg.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/logCapture.hpp"

namespace vclient {
namespace {

// A UDP listener on an ephemeral loopback port.
class UdpListener {
 public:
  UdpListener() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    // The port in the zeroed address is 0, so bind picks a free one; getsockname then overwrites
    // addr with the port really bound.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    timeval limit{10, 0};  // a lost datagram fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~UdpListener() { ::close(fd_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Waits for one datagram; returns its payload (empty after 10 s without one).
  std::string receive() {
    // Larger than any UDP payload over IPv4 (65507 bytes), so recv cannot cut a datagram short.
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(GuiMsg, DatagramCarriesTheEightMembersByteForByte) {
  UdpListener listener;
  GuiChannel channel(listener.port());
  channel.send_info("backup", "Initialisation");
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(listener.receive(),
            R"({"operation": "backup", "label": "Initialisation", "end": false, "percentage": 0, )"
            R"("total": 0, "total_size": 0, "bytes_human": "", "pid": )" + pid + "}");

  channel.send_info("restore", "/home/zoé/été.txt", true, 42.5, 12, 1536000, "1.5 Mo");
  EXPECT_EQ(listener.receive(),
            R"({"operation": "restore", "label": "/home/zo\u00e9/\u00e9t\u00e9.txt", "end": true, )"
            R"("percentage": 42.5, "total": 12, "total_size": 1536000, "bytes_human": "1.5 Mo", "pid": )" +
                pid + "}");
}

TEST(GuiMsg, NoListenerIsNoError) {
  std::uint16_t port = 0;
  {
    // The destructor at the end of this block closes the socket and frees the port number.
    UdpListener gone;
    port = gone.port();
  }  // nothing listens on `port` any more
  testing::LogCapture capture;
  GuiChannel channel(port);
  channel.send_info("calc", "a");
  // On a connected UDP socket the refusal of one datagram is reported by a later call, so a single
  // send would not meet it.
  channel.send_info("calc", "b");
  EXPECT_TRUE(capture.lines().empty());
}

TEST(GuiMsg, FailedMessagesAreLoggedOncePerRunAndNeverThrow) {
  UdpListener listener;
  testing::LogCapture capture;
  GuiChannel channel(listener.port());
  // In UTF-8 the byte 0xE9 must be followed by two more bytes; here the text ends after it.
  const std::string bad_utf8 = "caf\xe9";
  channel.send_info("backup", bad_utf8);
  channel.send_info("backup", "ok");
  // The first datagram to arrive is the second message, so the bad one put nothing on the wire.
  EXPECT_NE(listener.receive().find("\"ok\""), std::string::npos);
  channel.send_info("backup", std::string(70000, 'x'));  // too long for one datagram
  // Two sends have failed by now, for different reasons, yet they share one line until new_run()
  // allows the next.
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].rfind("WARNING guiMsg: progress message not sent: ", 0), 0u);
  channel.new_run();
  channel.send_info("backup", bad_utf8);
  EXPECT_EQ(capture.lines().size(), 2u);
}

}  // namespace
}  // namespace vclient
