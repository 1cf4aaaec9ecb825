// Loopback stand-ins for the receipt printer, for tests of the TCP send.
//
//   PrinterStandIn printer;                       // listens on 127.0.0.1, a free port
//   ASSERT_TRUE(send_to_printer("127.0.0.1", printer.port(), bytes));
//   EXPECT_EQ(printer.received(), bytes);         // everything up to the client's close
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

// A printer that accepts one connection and reads it to the end.
class PrinterStandIn {
 public:
  PrinterStandIn();
  ~PrinterStandIn();
  PrinterStandIn(const PrinterStandIn&) = delete;
  PrinterStandIn& operator=(const PrinterStandIn&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for the connection to close and returns what came over it (empty when nobody connected
  // within 10 seconds). Call once.
  std::vector<std::uint8_t> received();

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread reader_;
  std::vector<std::uint8_t> bytes_;
};

// A listener that never reads. kNeverAccept: connections complete in the kernel and wait in the
// accept queue, where each takes one receive window of data and then no more, like a printer that
// has stopped. kResetAfterFirstBytes: every connection is accepted, and dropped with a TCP reset as
// soon as its first bytes have come, like a printer switched off mid-receipt.
class SilentListener {
 public:
  enum class Mode { kNeverAccept, kResetAfterFirstBytes };
  explicit SilentListener(Mode mode, int backlog = 16);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }
  // Opens connections until one is left waiting for the handshake: the accept queue is then full
  // and the listener drops further SYNs, so a connect to it runs into its time-out. False if the
  // queue never filled.
  bool fill_accept_queue();

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<int> fillers_;
};

// A loopback port with a socket bound to it but not listening: connects are refused, and the port
// stays ours while the object lives.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quorvel::testing
