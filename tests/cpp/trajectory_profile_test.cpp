// The path profile outside the times that sampling uses, and the profile checks that a plan only
// reaches through underflow.

#include <cmath>
#include <stdexcept>
#include <string>

#include "tests/cpp/check.hpp"
#include "trajectory_generators/mirrowen.hpp"

using tarvex::trajectory_generators::make_profile;
using tarvex::trajectory_generators::TrapezoidalProfile;

namespace {

// Returns the what() text when make_profile throws std::invalid_argument, and an empty string when
// it does not throw. Any other exception type escapes to main.
std::string message_of(double v, double a) {
  try {
    make_profile(v, a);
  } catch (const std::invalid_argument &error) {
    return error.what();
  }
  return "";
}

// Checks that position clamps to 0 and 1 outside [0, total_time], and that it is continuous one
// ulp either side of the two phase ends. For a triangle, cruise_time is 0, so both ends are the
// same instant.
void check_clamped_and_continuous(const TrapezoidalProfile &profile) {
  const double total = profile.total_time;
  TARVEX_CHECK(profile.position(-1.0) == 0.0);
  TARVEX_CHECK(profile.position(0.0) == 0.0);
  TARVEX_CHECK(profile.position(total) == 1.0);
  TARVEX_CHECK(profile.position(total + 5.0) == 1.0);
  for (double boundary : {profile.accel_time, profile.accel_time + profile.cruise_time}) {
    const double before = profile.position(std::nextafter(boundary, 0.0));
    const double after = profile.position(std::nextafter(boundary, total + 1.0));
    TARVEX_CHECK(std::abs(after - before) < 1e-12);
  }
}

} // namespace

int main() {
  // V = 1 and A = 4 give V*V = 1 < 4, so the profile is trapezoidal. That gives accel_time = 1/4,
  // cruise_time = (1 - 1/4)/1 = 0.75 and total = 0.25 + 0.25 + 0.75 = 1.25, all exact in binary,
  // so == holds.
  const TrapezoidalProfile trapezoid = make_profile(1.0, 4.0);
  TARVEX_CHECK(trapezoid.accel_time == 0.25 && trapezoid.cruise_time == 0.75);
  TARVEX_CHECK(trapezoid.total_time == 1.25);
  check_clamped_and_continuous(trapezoid);

  // The equality takes the triangular branch: accel_time = 1/sqrt(4) = 0.5 and the cruise is zero.
  const TrapezoidalProfile triangle = make_profile(2.0, 4.0); // V*V == A
  TARVEX_CHECK(triangle.cruise_time == 0.0 && triangle.accel_time == 0.5);
  check_clamped_and_continuous(triangle);

  TARVEX_CHECK(message_of(0.0, 1.0) == "v_max must be strictly positive.");
  // v is checked before a, so when both are zero the message names v_max.
  TARVEX_CHECK(message_of(0.0, 0.0) == "v_max must be strictly positive.");
  TARVEX_CHECK(message_of(1.0, 0.0) == "a must be strictly positive.");
  return tarvex::test::finish();
}
