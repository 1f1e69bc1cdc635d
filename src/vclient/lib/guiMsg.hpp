// The GUI progress channel: one-way JSON datagrams that tell the front end how a backup,
// a volume calculation, a restore or a synchronisation is going.
//
// A `GuiChannel` owns one IPv4 UDP socket, unbound and unconnected, and sends each progress
// message as one datagram to 127.0.0.1 on its port. Nothing waits for the front end, which
// may be absent. A failed message is logged once per run (`new_run` starts a run) and
// never reaches the sender, so progress reporting can never end a run. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "vclient/lib/number.hpp"

namespace vclient {

inline constexpr const char* UDP_IP = "127.0.0.1";
inline constexpr std::uint16_t UDP_PORT = 34444;

// The JSON text of one progress message: the members operation, label, end, percentage,
// total, total_size, bytes_human and pid, in that order, ASCII only.
// Throws ValueError when a text is not valid UTF-8.
[[nodiscard]] std::string gui_message(const std::string& operation, const std::string& label,
                                      bool end, Number percentage, Number total,
                                      Number total_size, const std::string& bytes_human,
                                      long pid);

class GuiChannel {
 public:
  explicit GuiChannel(std::uint16_t port = UDP_PORT);
  ~GuiChannel();
  GuiChannel(const GuiChannel&) = delete;
  GuiChannel& operator=(const GuiChannel&) = delete;

  // Sends one progress message with this process's id. Never throws.
  void send_info(const std::string& operation, const std::string& label, bool end = false,
                 Number percentage = 0, Number total = 0, Number total_size = 0,
                 const std::string& bytes_human = "") noexcept;

  // Starts a new run: its first failed message is logged again.
  void new_run() { failure_reported_.store(false); }

  // Re-aims the channel (tests point it at a listener of their own).
  void setPort(std::uint16_t port) { port_.store(port); }
  [[nodiscard]] std::uint16_t port() const { return port_.load(); }

 private:
  void report_failure(const std::string& cause) noexcept;

  const int sock_;  // -1 when the socket could not be made
  const int socket_errno_;
  std::atomic<std::uint16_t> port_;
  std::atomic<bool> failure_reported_{false};
};

// The process's channel, made at first use, aimed at UDP_PORT.
GuiChannel& gui_channel();

// Sends one progress message on the process's channel. Never throws.
void send_info(const std::string& operation, const std::string& label, bool end = false,
               Number percentage = 0, Number total = 0, Number total_size = 0,
               const std::string& bytes_human = "") noexcept;

}  // namespace vclient
