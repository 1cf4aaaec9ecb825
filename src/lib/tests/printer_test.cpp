// The printer commands against loopback stand-ins: what a printer receives, and what the cashier
// sees when the printer refuses, does not answer, stops taking paper or drops the connection.
#include "quorvel/printer.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "escpos/testing/receipt_bytes.hpp"
#include "quorvel/testing/printer_stand_in.hpp"

namespace quorvel {
namespace {

using namespace escpos::testing;
using quorvel::testing::ClosedPort;
using quorvel::testing::PrinterStandIn;
using quorvel::testing::SilentListener;
using Clock = std::chrono::steady_clock;

// The base sale that the cases adjust. Its figures agree with each other: 2 * 1.5 = 3 and 0.5 * 1
// = 0.5 make the total of 3.5, while the tax is printed on its own line and not added. Header,
// notice and footer stay unset.
PrintReceiptArgs sale_to(std::uint16_t port) {
  PrintReceiptArgs a;
  a.printer_host = "127.0.0.1";
  a.printer_port = port;
  a.store_name = "Duka";
  // Longer than what is printed: the receipt shows only 9f8e7d6c, the eight characters before the
  // hyphen.
  a.order_id = "9f8e7d6c-1234";
  a.lines = {{"Soda", 2, 1.5, 3}, {"Bread", 0.5, 1, 0.5}};
  a.tax_total = 0.41;
  a.total = 3.5;
  a.tender_type = "cash";
  return a;
}

// The receipt is split here because an optional header line comes between this part and the sale
// lines.
const Bytes kSaleTop = INIT + CENTRE + BOLD_ON + "Duka" + LF + BOLD_OFF + "Order 9f8e7d6c" + LF;
// Quantities print without padding (2, 0.5), whereas money has two decimals.
const Bytes kSaleLines =
    LEFT + LF + "Soda x2 @ 1.50 = 3.00" + LF + "Bread x0.5 @ 1.00 = 0.50" + LF + LF + "Tax: 0.41" + LF;

TEST(PrintReceipt, PrinterReceivesTheReceiptByteForByte) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each one edits a
    // fresh copy of the base sale, so no case leaks into the next.
    void (*adjust)(PrintReceiptArgs&);
    Bytes expected;
  } cases[] = {
      {"cash sale: cut, then the drawer pulse", [](PrintReceiptArgs&) {},
       kSaleTop + kSaleLines + BOLD_ON + "Total: 3.50 (cash)" + BOLD_OFF + LF + LF + LF + CUT + DRAWER},
      {"other tender: no pulse", [](PrintReceiptArgs& a) { a.tender_type = "Cash"; },
       kSaleTop + kSaleLines + BOLD_ON + "Total: 3.50 (Cash)" + BOLD_OFF + LF + LF + LF + CUT},
      {"header, notice and footer",
       [](PrintReceiptArgs& a) {
         // Any tender but the exact text "cash" leaves the drawer shut. The expected bytes return
         // to left alignment after the centred notice, and the footer then centres again for
         // itself.
         a.tender_type = "credit";
         a.header = "Branch: Westlands";
         a.unpaid_notice = "UNPAID";
         a.footer = "Karibu tena";
       },
       INIT + CENTRE + BOLD_ON + "Duka" + LF + BOLD_OFF + "Order 9f8e7d6c" + LF + "Branch: Westlands" + LF +
           kSaleLines + BOLD_ON + "Total: 3.50 (credit)" + BOLD_OFF + LF + CENTRE + BOLD_ON + "UNPAID" + BOLD_OFF + LF +
           LEFT + LF + CENTRE + "Karibu tena" + LF + LF + LF + CUT},
      {"cash with header and footer keeps the pulse last",
       [](PrintReceiptArgs& a) {
         // A header that is set but empty still prints its line feed, unlike the unset one in the
         // first case.
         a.header = "";
         a.footer = "Asante";
       },
       kSaleTop + LF + kSaleLines + BOLD_ON + "Total: 3.50 (cash)" + BOLD_OFF + LF + LF + CENTRE + "Asante" + LF + LF +
           LF + CUT + DRAWER},
      {"a drawer command hidden in a product name prints as blanks",
       [](PrintReceiptArgs& a) {
         // With a tender other than cash no pulse is due, so one in the output could only have
         // come from the product name.
         a.tender_type = "mpesa";
         // The length 9 is spelled out because the name contains a NUL, at which a plain C string
         // would end. ESC, NUL and 0x19 each become a blank, while p and 0xFA pass through as
         // text.
         a.lines = {{std::string("Soda\x1Bp\x00\x19\xFA", 9), 1, 1, 1}};
         a.total = 1;
       },
       kSaleTop + LEFT + LF + "Soda p  " + Bytes{0xFA} + " x1 @ 1.00 = 1.00" + LF + LF + "Tax: 0.41" + LF + BOLD_ON +
           "Total: 1.00 (mpesa)" + BOLD_OFF + LF + LF + LF + CUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrinterStandIn printer;
    PrintReceiptArgs args = sale_to(printer.port());
    c.adjust(args);
    auto sent = print_receipt(args);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_EQ(readable(printer.received()), readable(c.expected));
  }
}

TEST(KickCashDrawer, SendsExactlyThePulse) {
  PrinterStandIn printer;
  auto sent = kick_cash_drawer("127.0.0.1", printer.port());
  ASSERT_TRUE(sent.has_value()) << sent.error();
  // The bytes are written out instead of taken from DRAWER, so a wrong constant cannot hide a
  // wrong pulse.
  EXPECT_EQ(readable(printer.received()), readable(Bytes{0x1B, 0x70, 0x00, 0x19, 0xFA}));
}

TEST(SendToPrinter, HostNamesGoThroughTheResolver) {
  // "localhost" comes from the hosts file, so no network is asked; where it also resolves to ::1,
  // on which nothing listens, the next address must be tried.
  PrinterStandIn printer;
  const std::vector<std::uint8_t> bytes(100000, 'x');  // more than one write's worth on loopback
  auto sent = send_to_printer("localhost", printer.port(), bytes);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(printer.received(), bytes);
}

TEST(SendToPrinter, RefusedAndUnresolvableAddressesNameTheAddress) {
  ClosedPort closed;
  const std::string address = "127.0.0.1:" + std::to_string(closed.port());
  const Clock::time_point start = Clock::now();
  auto refused = kick_cash_drawer("127.0.0.1", closed.port());
  // A refusal must be reported at once and not after the five-second connect limit.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  ASSERT_FALSE(refused.has_value());
  // The number and text are Linux's ECONNREFUSED; the exact comparisons below likewise hold Linux
  // error numbers.
  EXPECT_EQ(refused.error(), "connect to " + address + " failed: Connection refused (os error 111)");

  // Checked locally by the resolver (a bracketed literal is never looked up), so no network is asked.
  auto unresolvable = kick_cash_drawer("[not-an-address]", 9100);
  ASSERT_FALSE(unresolvable.has_value());
  // rfind from position 0 tests for a prefix. The resolver's own wording varies between systems,
  // so the next check asks only that some reason follows.
  EXPECT_EQ(unresolvable.error().rfind("connect to [not-an-address]:9100 failed: ", 0), 0u) << unresolvable.error();
  EXPECT_GT(unresolvable.error().size(), std::string("connect to [not-an-address]:9100 failed: ").size());
}

TEST(SendToPrinter, UnansweredConnectGivesUpAfterFiveSeconds) {
  // A listener whose accept queue is full drops SYNs, as an unplugged printer's address does.
  SilentListener listener(SilentListener::Mode::kNeverAccept, /*backlog=*/0);
  // Has to come before the send: with room left in the queue the kernel would complete the
  // connection and the few bytes would go out without an error.
  ASSERT_TRUE(listener.fill_accept_queue()) << "the loopback stack accepted every connection";
  // Started after the queue is filled, since filling itself waits half a second.
  const Clock::time_point start = Clock::now();
  auto sent = kick_cash_drawer("127.0.0.1", listener.port());
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(),
            "connect to 127.0.0.1:" + std::to_string(listener.port()) + " failed: Connection timed out (os error 110)");
  // The lower limit allows 100 ms for timer inaccuracy, the upper one three seconds for a busy
  // machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(8000));
}

TEST(SendToPrinter, PrinterThatStopsTakingDataFailsTheWriteAfterFiveSeconds) {
  // With the default backlog the kernel completes the handshake, so the connect succeeds and the
  // time-out falls in the write, as the error's first word shows.
  SilentListener listener(SilentListener::Mode::kNeverAccept);
  const std::vector<std::uint8_t> bytes(64 << 20, 'x');  // far more than the socket buffers hold
  const Clock::time_point start = Clock::now();
  auto sent = send_to_printer("127.0.0.1", listener.port(), bytes);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(),
            "write to 127.0.0.1:" + std::to_string(listener.port()) + " failed: Connection timed out (os error 110)");
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(8000));
}

TEST(SendToPrinter, ConnectionDroppedMidReceiptIsAWriteError) {
  SilentListener listener(SilentListener::Mode::kResetAfterFirstBytes);
  // 64 MiB keeps the client writing when the reset arrives; a short receipt could fit into the
  // socket buffers and be reported as sent.
  const std::vector<std::uint8_t> bytes(64 << 20, 'x');
  auto sent = send_to_printer("127.0.0.1", listener.port(), bytes);
  ASSERT_FALSE(sent.has_value());
  const std::string prefix = "write to 127.0.0.1:" + std::to_string(listener.port()) + " failed: ";
  // Which of the two errors the client sees depends on when the reset lands relative to its
  // writes.
  EXPECT_TRUE(sent.error() == prefix + "Connection reset by peer (os error 104)" ||
              sent.error() == prefix + "Broken pipe (os error 32)")
      << sent.error();
}

}  // namespace
}  // namespace quorvel
