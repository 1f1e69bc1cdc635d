/*
 * Sends progress messages to the local front end as JSON over UDP, without letting a failure reach
 * the caller. The free send_info() forwards to one process-wide channel, whose method builds the
 * text, addresses it and sends it. Failures along that path end in report_failure(), where an
 * atomic flag lets the first one through to the log.
 */
#include "vclient/lib/guiMsg.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vclient/jsonText.hpp"
#include "vclient/lib/statCollector.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/value.hpp"

namespace vclient {

std::string gui_message(const std::string& operation, const std::string& label, bool end,
                        Number percentage, Number total, Number total_size,
                        const std::string& bytes_human, long pid) {
  Value message = Value::object();
  message["operation"] = operation;
  message["label"] = label;
  message["end"] = end;
  message["percentage"] = to_value(percentage);
  message["total"] = to_value(total);
  message["total_size"] = to_value(total_size);
  message["bytes_human"] = bytes_human;
  message["pid"] = pid;
  return json_dumps(message);
}

// The members are initialised in their declared order, and socket_errno_ must stay directly after
// sock_: any call between them could overwrite errno.
GuiChannel::GuiChannel(std::uint16_t port)
    : sock_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
      socket_errno_(sock_ < 0 ? errno : 0),
      port_(port) {}

GuiChannel::~GuiChannel() {
  if (sock_ >= 0) ::close(sock_);
}

void GuiChannel::send_info(const std::string& operation, const std::string& label, bool end,
                           Number percentage, Number total, Number total_size,
                           const std::string& bytes_human) noexcept {
  try {
    if (sock_ < 0) {
      report_failure(std::string("no socket: ") + std::strerror(socket_errno_));
      return;
    }
    // Built inside the try block because text that is not valid UTF-8 throws, and an exception
    // leaving this noexcept method would end the process.
    const std::string text = gui_message(operation, label, end, percentage, total, total_size,
                                         bytes_human, static_cast<long>(::getpid()));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The port is loaded for each message, so setPort() takes effect from the next one.
    to.sin_port = htons(port_.load());
    ::inet_pton(AF_INET, UDP_IP, &to.sin_addr);
    // Success means only that the kernel accepted the datagram; it does not show that a listener
    // received it.
    const ssize_t sent = ::sendto(sock_, text.data(), text.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) {
      report_failure(std::strerror(errno));
    }
  } catch (const std::exception& e) {
    report_failure(e.what());
  } catch (...) {
    report_failure("unknown error");
  }
}

void GuiChannel::report_failure(const std::string& cause) noexcept {
  // The exchange reads and sets the flag in one step, so when several threads fail together just
  // one of them logs.
  if (failure_reported_.exchange(true)) return;
  try {
    logging::getLogger("guiMsg").warning("progress message not sent: " + cause);
  } catch (...) {
  }
}

GuiChannel& gui_channel() {
  // Lives to the end of the process, so late senders never meet a closed socket.
  static GuiChannel* const channel = new GuiChannel();
  return *channel;
}

void send_info(const std::string& operation, const std::string& label, bool end,
               Number percentage, Number total, Number total_size,
               const std::string& bytes_human) noexcept {
  gui_channel().send_info(operation, label, end, percentage, total, total_size, bytes_human);
}

}  // namespace vclient
