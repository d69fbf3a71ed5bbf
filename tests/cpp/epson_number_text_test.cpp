// Numbers in controller statements and replies must not follow the process's locale: a Python
// application that switches to a locale with a decimal comma must still send XY(0.5,...) and read
// 1.5 as one and a half.

#include <locale>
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
  return tarvex::test::finish();
}
