// Numbers in controller statements and replies must not follow the process's locale: a Python
// application that switches to a locale with a decimal comma must still send XY(0.5,...) and read
// 1.5 as one and a half.

#include <cmath>
#include <locale>
#include <stdexcept>
#include <string>
#include <vector>

#include "epson/number_text.hpp"
#include "tests/cpp/check.hpp"

namespace {

struct DecimalComma : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

} // namespace

int main() {
  std::locale::global(std::locale(std::locale::classic(), new DecimalComma));

  TARVEX_CHECK(epson::format_point({0, 0, 100, 0, 0, 0}) == "XY(0,0,100,0,0,0)");
  TARVEX_CHECK(epson::format_point({1234.5, -0.25, 1e-05, 10, 20, 30}) ==
               "XY(1234.5,-0.25,1e-05,10,20,30)");
  TARVEX_CHECK(epson::format_point({0.1}) == "XY(0.1)");

  const std::vector<double> values = epson::read_doubles("1.5,2000.25 -3e2, 4 word 5");
  TARVEX_CHECK((values == std::vector<double>{1.5, 2000.25, -300.0, 4.0}));

  TARVEX_CHECK(epson::parse_int_reply(" 1 2 ") == 12);
  TARVEX_CHECK(epson::parse_int_reply("0x1F") == 31);
  TARVEX_CHECK(epson::parse_int_reply("010") == 8);
  TARVEX_CHECK(epson::parse_int_reply("TRUE") == 1);
  TARVEX_CHECK(epson::parse_int_reply("-9223372036854775808") == INT64_MIN);
  // The whole text must be consumed: an embedded NUL does not end it.
  for (const std::string &bad : {std::string("1\0xyz", 5), std::string("1\0", 2), std::string(""),
                                std::string("12a"), std::string("9223372036854775808"),
                                std::string("0x"), std::string("1.0")}) {
    bool refused = false;
    try {
      epson::parse_int_reply(bad);
    } catch (const std::runtime_error &) {
      refused = true;
    }
    TARVEX_CHECK(refused);
  }
  {
    bool escaped = false;
    try {
      epson::parse_int_reply(std::string("1\0xyz", 5));
    } catch (const std::runtime_error &error) {
      escaped = std::string(error.what()) ==
                "Failed to parse controller status value as an integer: \"1\\x00xyz\"";
    }
    TARVEX_CHECK(escaped);
  }

  // The four number forms of the statements.
  TARVEX_CHECK(epson::format_general(0.1, 17) == "0.10000000000000001");
  TARVEX_CHECK(epson::format_general(1e20, 17) == "1e+20");
  TARVEX_CHECK(epson::format_general(-2.5e-7, 17) == "-2.4999999999999999e-07");
  TARVEX_CHECK(epson::format_number_list({400, 0, 300.5}, 17) == "400,0,300.5");
  // The tool point text keeps 15 significant digits; the exact numbers keep 17.
  TARVEX_CHECK(epson::format_point({1e-8 * 1000, 0}) == "XY(1e-05,0)");
  TARVEX_CHECK(epson::format_number_list({1e-8 * 1000, 0}, 17) == "1.0000000000000001e-05,0");
  TARVEX_CHECK(epson::format_fixed17(250) == "250.00000000000000000");
  TARVEX_CHECK(epson::format_fixed17(1234567.5) == "1234567.50000000000000000");
  TARVEX_CHECK(epson::format_fixed17(0.1) == "0.10000000000000001");

  // Reading: one number then blanks; leading numbers with what follows.
  TARVEX_CHECK(epson::read_single_double(" 12.5 ") == 12.5);
  TARVEX_CHECK(!epson::read_single_double("12.5 1"));
  TARVEX_CHECK(!epson::read_single_double(std::string("12.5\0", 5)));
  TARVEX_CHECK(!epson::read_single_double(""));
  const epson::LeadingNumbers six = epson::read_leading_doubles("1,2,3,4,5,6.5  ", 6);
  TARVEX_CHECK(six.values.size() == 6 && six.values[5] == 6.5 && six.rest_is_blank);
  TARVEX_CHECK(!epson::read_leading_doubles("1,2,3,4,5,6,7", 6).rest_is_blank);
  TARVEX_CHECK(epson::read_leading_doubles("1,2,x", 6).values.size() == 2);
  std::vector<std::int64_t> integers;
  TARVEX_CHECK(epson::read_whole_integers(" 120 110 ", 2, integers) && integers[1] == 110);
  integers.clear();
  TARVEX_CHECK(!epson::read_whole_integers("1.0", 1, integers));

  // What std::stod reads, in the classic locale whatever the C library's locale says.
  std::size_t consumed = 0;
  TARVEX_CHECK(epson::read_double_prefix("  -1.5e3xyz", &consumed) == -1500.0 && consumed == 8);
  TARVEX_CHECK(std::isinf(*epson::read_double_prefix("inf")));
  TARVEX_CHECK(std::isnan(*epson::read_double_prefix("nan")));
  TARVEX_CHECK(!epson::read_double_prefix("abc"));
  TARVEX_CHECK(!epson::read_double_prefix(""));
  TARVEX_CHECK(!epson::read_double_prefix("1e999"));
  TARVEX_CHECK(epson::read_double_prefix("2,5", &consumed) == 2.0 && consumed == 1);
  return tarvex::test::finish();
}
