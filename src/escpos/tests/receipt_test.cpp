// Receipt bytes against layouts written out by hand from the printer command set: the expected
// streams below name every command by its bytes, so a wrong constant in the builder shows too.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "escpos/receipt.hpp"
#include "escpos/testing/receipt_bytes.hpp"

namespace escpos {
namespace {

using namespace escpos::testing;

ReceiptRequest duka_sale() {
  ReceiptRequest r;
  r.store_name = "Duka";
  r.order_id = "9f8e7d6c-1234";
  r.lines = {{"Soda", 2, 1.5, 3}};
  r.tax_total = 0.41;
  r.total = 3;
  r.tender_type = "cash";
  r.opens_drawer = true;
  return r;
}

struct ReceiptCase {
  std::string name;
  ReceiptRequest request;
  Bytes expected;
};

std::vector<ReceiptCase> receipt_cases() {
  std::vector<ReceiptCase> cases;

  // The worked example: a cash sale ends with the cut and then the drawer pulse.
  cases.push_back({"cash_sale_opens_drawer", duka_sale(),
                   INIT + CENTRE + BOLD_ON + "Duka" + LF + BOLD_OFF + "Order 9f8e7d6c" + LF + LEFT + LF +
                       "Soda x2 @ 1.50 = 3.00" + LF + LF + "Tax: 0.41" + LF + BOLD_ON + "Total: 3.00 (cash)" +
                       BOLD_OFF + LF + LF + LF + CUT + DRAWER});

  // Only the exact word opens the drawer.
  for (std::string tender : {"Cash", "CASH", "cash ", "mpesa"}) {
    ReceiptRequest r = duka_sale();
    r.tender_type = tender;
    r.opens_drawer = false;
    cases.push_back({"tender_" + std::to_string(cases.size()), r,
                     INIT + CENTRE + BOLD_ON + "Duka" + LF + BOLD_OFF + "Order 9f8e7d6c" + LF + LEFT + LF +
                         "Soda x2 @ 1.50 = 3.00" + LF + LF + "Tax: 0.41" + LF + BOLD_ON + "Total: 3.00 (" + tender +
                         ")" + BOLD_OFF + LF + LF + LF + CUT});
  }

  {
    ReceiptRequest r = duka_sale();
    r.header = "Till 2";
    r.unpaid_notice = "UNPAID - credit sale";
    r.footer = "Asante!";
    r.tender_type = "credit";
    r.opens_drawer = false;
    cases.push_back({"header_notice_and_footer", r,
                     INIT + CENTRE + BOLD_ON + "Duka" + LF + BOLD_OFF + "Order 9f8e7d6c" + LF + "Till 2" + LF + LEFT +
                         LF + "Soda x2 @ 1.50 = 3.00" + LF + LF + "Tax: 0.41" + LF + BOLD_ON + "Total: 3.00 (credit)" +
                         BOLD_OFF + LF + CENTRE + BOLD_ON + "UNPAID - credit sale" + BOLD_OFF + LF + LEFT + LF +
                         CENTRE + "Asante!" + LF + LF + LF + CUT});
  }
  {
    // Present but empty still gives the lines, and a cash receipt with them still ends in the pulse.
    ReceiptRequest r = duka_sale();
    r.header = "";
    r.unpaid_notice = "";
    r.footer = "";
    cases.push_back({"empty_header_notice_and_footer", r,
                     INIT + CENTRE + BOLD_ON + "Duka" + LF + BOLD_OFF + "Order 9f8e7d6c" + LF + LF + LEFT + LF +
                         "Soda x2 @ 1.50 = 3.00" + LF + LF + "Tax: 0.41" + LF + BOLD_ON + "Total: 3.00 (cash)" +
                         BOLD_OFF + LF + CENTRE + BOLD_ON + BOLD_OFF + LF + LEFT + LF + CENTRE + LF + LF + LF + CUT +
                         DRAWER});
  }
  {
    ReceiptRequest r = duka_sale();
    r.lines.clear();
    r.tax_total = 0;
    r.total = 0;
    cases.push_back({"no_lines", r,
                     INIT + CENTRE + BOLD_ON + "Duka" + LF + BOLD_OFF + "Order 9f8e7d6c" + LF + LEFT + LF + LF +
                         "Tax: 0.00" + LF + BOLD_ON + "Total: 0.00 (cash)" + BOLD_OFF + LF + LF + LF + CUT + DRAWER});
  }
  {
    ReceiptRequest r = duka_sale();
    r.order_id = "12345678";
    r.lines = {{"Bread", 0.5, 1, 0.5}, {"Return", 1, -3, -3}, {"Maziwa ya Mala", 1e21, 0.125, 2.675}};
    r.tax_total = -0.001;
    r.total = -0.495;
    cases.push_back({"several_lines_and_number_forms", r,
                     INIT + CENTRE + BOLD_ON + "Duka" + LF + BOLD_OFF + "Order 12345678" + LF + LEFT + LF +
                         "Bread x0.5 @ 1.00 = 0.50" + LF + "Return x1 @ -3.00 = -3.00" + LF +
                         "Maziwa ya Mala x1000000000000000000000 @ 0.12 = 2.67" + LF + LF + "Tax: -0.00" + LF +
                         BOLD_ON + "Total: -0.49 (cash)" + BOLD_OFF + LF + LF + LF + CUT + DRAWER});
  }
  {
    // Synchronised names carrying printer commands print as blanks: ESC p (drawer), GS V (cut),
    // ESC @ and a NUL; a line feed inside the header is kept, a carriage return and DEL are not.
    ReceiptRequest r = duka_sale();
    r.store_name = std::string("Du\x1B@ka\0", 7);
    r.order_id =
        "\x1B"
        "E\x01"
        "12345678";
    r.lines = {{"", 1, 1, 1}, {"", 1, 1, 1}};
    r.lines[0].name = std::string("Soda\x1Bp\x00\x19\xFA", 9);
    r.lines[1].name = std::string("Cut\x1DV\x00!", 7);
    r.header = "Line one\nLine\ttwo\r";
    r.footer = "Bye\x7F";
    r.unpaid_notice = std::string("\x1B\x61\x00", 3);
    r.tender_type = "ca\x1Bsh";
    r.opens_drawer = false;
    cases.push_back({"control_bytes_in_texts_print_as_blanks", r,
                     INIT + CENTRE + BOLD_ON + "Du @ka " + LF + BOLD_OFF + "Order  E 12345" + LF +
                         "Line one\nLine two " + LF + LEFT + LF + "Soda p  " + Bytes{0xFA} + " x1 @ 1.00 = 1.00" + LF +
                         "Cut V ! x1 @ 1.00 = 1.00" + LF + LF + "Tax: 0.41" + LF + BOLD_ON + "Total: 3.00 (ca sh)" +
                         BOLD_OFF + LF + CENTRE + BOLD_ON + " a " + BOLD_OFF + LF + LEFT + LF + CENTRE + "Bye " + LF +
                         LF + LF + CUT});
  }
  {
    // UTF-8 texts go out unchanged; a long non-ASCII order id keeps whole characters only.
    ReceiptRequest r = duka_sale();
    r.store_name = "Café Ñandú";
    r.order_id = "abcdefg\xC3\xA9xyz";  // é spans bytes 8 and 9
    r.lines = {{"Chai ☕", 1, 2, 2}};
    cases.push_back({"utf8_texts", r,
                     INIT + CENTRE + BOLD_ON + "Café Ñandú" + LF + BOLD_OFF + "Order abcdefg" + LF + LEFT + LF +
                         "Chai ☕ x1 @ 2.00 = 2.00" + LF + LF + "Tax: 0.41" + LF + BOLD_ON + "Total: 3.00 (cash)" +
                         BOLD_OFF + LF + LF + LF + CUT + DRAWER});
  }
  return cases;
}

TEST(BuildReceipt, ProducesTheDocumentedByteStream) {
  for (const ReceiptCase& c : receipt_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readable(build_receipt(c.request)), readable(c.expected));
  }
}

TEST(ShortenOrderId, KeepsEightBytesWithoutSplittingACharacter) {
  struct Case {
    std::string_view id;
    std::string_view shown;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"12345678", "12345678"},
      {"9f8e7d6c-1234-4a5b-8c9d-0e1f2a3b4c5d", "9f8e7d6c"},
      {"abcdefgh\xC3\xA9", "abcdefgh"},                                      // ninth byte starts é: plain cut
      {"abcdefg\xC3\xA9x", "abcdefg"},                                       // é would be split: cut before it
      {"abcdef\xF0\x9F\x98\x80z", "abcdef"},                                 // a four-byte character over bytes 7 to 10
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC\xE2\x82\xAC"},  // €€€: two whole ones fit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shorten_order_id(c.id), c.shown) << readable(c.id);
  }
}

TEST(FormatQuantity, ShortestRoundTripInPlainNotation) {
  struct Case {
    double value;
    std::string_view text;
  } cases[] = {
      {2, "2"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {-3, "-3"},
      {-0.0, "-0"},
      {0, "0"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {1.0 / 3, "0.3333333333333333"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_quantity(c.value), c.text) << c.value;
}

TEST(FormatMoney, TwoDecimalsFromTheExactValueWithTiesToEven) {
  struct Case {
    double value;
    std::string_view text;
  } cases[] = {
      {1, "1.00"},
      {3, "3.00"},
      {-3, "-3.00"},
      {0.41, "0.41"},
      {0.125, "0.12"},
      {0.375, "0.38"},
      {0.625, "0.62"},
      {2.675, "2.67"},  // 2.675 is stored below
      {0.005, "0.01"},
      {1.005, "1.00"},
      {-0.001, "-0.00"},
      {-0.0, "-0.00"},
      {0, "0.00"},
      {1234567.891, "1234567.89"},
      {1e21, "1000000000000000000000.00"},
      {-0.495, "-0.49"},
      {99.995, "100.00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_money(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace escpos
