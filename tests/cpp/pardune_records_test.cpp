// Telemetry records fed to the receiver as bytes, without a socket: how the stream is cut into
// records, how records become samples and status maps, and what a bad record leaves behind.

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "epson/pardune_impl.hpp"
#include "tests/cpp/check.hpp"

namespace epson {

struct ParduneTestAccess {
  using Impl = Pardune::Impl;
  static Impl &impl(Pardune &receiver) { return *receiver.impl_; }
};

} // namespace epson

namespace {

using epson::Pardune;
using epson::ParduneTestAccess;
using epson::TelemetrySample;
using Values = std::array<double, 6>;
using Impl = ParduneTestAccess::Impl;

// What the receive thread does with bytes that arrived in one read.
void feed(Impl &impl, const std::string &bytes) {
  std::ostream(&impl.read_buffer).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::string record;
  while (impl.take_record(record))
    impl.handle_record(record);
}

bool has_sample(Impl &impl) { return impl.has_sample_flag; }
bool has_status(Impl &impl) { return impl.has_status_flag; }

bool sample_is(Impl &impl, const Values &joints, const Values &pose) {
  return impl.has_sample_flag && impl.cached_sample.joint_positions == joints &&
         impl.cached_sample.tcp_pose == pose;
}

const Values kJoints10To60{10, 20, 30, 40, 50, 60};
const Values kPose1To6{1, 2, 3, 4, 5, 6};
const std::string kPoseFields = "X=1;Y=2;Z=3;U=4;V=5;W=6";
const std::string kJointFields = "J1agl=10;J2agl=20;J3agl=30;J4agl=40;J5agl=50;J6agl=60";

void test_one_record_in_any_order() {
  Pardune receiver;
  auto &impl = ParduneTestAccess::impl(receiver);
  feed(impl, "J6agl=60;W=6;J1agl=10;Z=3;J3agl=30;X=1;U=4;J2agl=20;V=5;J5agl=50;Y=2;J4agl=40\r");
  TARVEX_CHECK(sample_is(impl, kJoints10To60, kPose1To6));
  TARVEX_CHECK(impl.pending_fields.empty());
}

void test_stream_cut_anywhere() {
  // The same two-record sample, delivered whole, byte by byte and cut inside a key and a value.
  const std::string stream = kPoseFields + "\r" + kJointFields + "\r";
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    Pardune receiver;
    auto &impl = ParduneTestAccess::impl(receiver);
    feed(impl, stream.substr(0, cut));
    TARVEX_CHECK(!has_sample(impl));
    feed(impl, stream.substr(cut));
    TARVEX_CHECK(sample_is(impl, kJoints10To60, kPose1To6));
    TARVEX_CHECK(impl.read_buffer.size() == 0);
  }
}

void test_several_records_in_one_chunk() {
  Pardune receiver;
  auto &impl = ParduneTestAccess::impl(receiver);
  feed(impl, "STAT=1;SYSERR=0;CTRLDEV=21;ROBOTINFO=0;CTRLINFO=0\r" + kPoseFields + ";" +
                 kJointFields + "\rX=7;Y=8");
  TARVEX_CHECK(has_status(impl) && impl.cached_status.at("stat") == 1);
  TARVEX_CHECK(sample_is(impl, kJoints10To60, kPose1To6));
  // The unfinished record waits in the buffer, not in the pending sample.
  TARVEX_CHECK(impl.pending_fields.empty());
  TARVEX_CHECK(impl.read_buffer.size() == 7);
}

void test_new_x_discards_unfinished_sample() {
  Pardune receiver;
  auto &impl = ParduneTestAccess::impl(receiver);
  feed(impl, kPoseFields + "\rX=100\r" + kJointFields + "\r");
  TARVEX_CHECK(!has_sample(impl));
  feed(impl, "Y=200;Z=300;U=400;V=500;W=600\r");
  TARVEX_CHECK(sample_is(impl, kJoints10To60, Values{100, 200, 300, 400, 500, 600}));
}

void test_status_records() {
  Pardune receiver;
  auto &impl = ParduneTestAccess::impl(receiver);
  feed(impl, "STAT=524288;SYSERR=0;CTRLDEV=21;ROBOTINFO=0;CTRLINFO=768\r");
  const epson::ControllerStatusMap expected{
      {"stat", 524288},   {"teach_mode", 1},     {"ctrl_info", 768},  {"emergency_stopped", 1},
      {"safeguard_open", 1}, {"control_device", 21}, {"system_error", 0}, {"robot_info", 0}};
  TARVEX_CHECK(impl.cached_status == expected);

  // Without CTRLINFO nothing changes, not even the time stamp.
  const auto stamped = impl.status_time;
  feed(impl, "STAT=1;SYSERR=0;CTRLDEV=21;ROBOTINFO=0\r");
  TARVEX_CHECK(impl.cached_status == expected && impl.status_time == stamped);

  feed(impl, "STAT=3.99;SYSERR=-1.5;CTRLDEV=21;ROBOTINFO=0;CTRLINFO=256\r");
  TARVEX_CHECK(impl.cached_status.at("stat") == 3 && impl.cached_status.at("system_error") == -1);
  TARVEX_CHECK(impl.cached_status.at("emergency_stopped") == 1 &&
               impl.cached_status.at("safeguard_open") == 0 &&
               impl.cached_status.at("teach_mode") == 0);
  feed(impl, "STAT=-1;SYSERR=0;CTRLDEV=21;ROBOTINFO=0;CTRLINFO=0\r");
  TARVEX_CHECK(impl.cached_status.at("stat") == -1 && impl.cached_status.at("teach_mode") == 1);
}

void test_status_value_outside_int64_drops_the_record() {
  const char *const bad_values[] = {"inf", "-inf", "nan", "9223372036854775808", "1e19",
                                    "-9.3e18"};
  for (const char *bad : bad_values) {
    Pardune receiver;
    auto &impl = ParduneTestAccess::impl(receiver);
    feed(impl, "STAT=5;SYSERR=0;CTRLDEV=21;ROBOTINFO=0;CTRLINFO=0\r");
    feed(impl, std::string("STAT=1;SYSERR=0;CTRLDEV=21;ROBOTINFO=") + bad + ";CTRLINFO=0\r");
    TARVEX_CHECK(impl.cached_status.at("stat") == 5);
  }
  // The range ends themselves: -2^63 fits; the largest double below 2^63 fits as well.
  Pardune receiver;
  auto &impl = ParduneTestAccess::impl(receiver);
  feed(impl, "STAT=-9223372036854775808;SYSERR=9223372036854774784;CTRLDEV=0;ROBOTINFO=0;"
             "CTRLINFO=0\r");
  TARVEX_CHECK(has_status(impl) && impl.cached_status.at("stat") == INT64_MIN);
  TARVEX_CHECK(impl.cached_status.at("system_error") == 9223372036854774784LL);
  TARVEX_CHECK(impl.cached_status.at("teach_mode") == 0);
}

void test_status_record_leaves_pending_sample() {
  Pardune receiver;
  auto &impl = ParduneTestAccess::impl(receiver);
  feed(impl, kPoseFields + "\rSTAT=0;SYSERR=0;CTRLDEV=21;ROBOTINFO=0;CTRLINFO=0;X=99\r" +
                 kJointFields + "\r");
  TARVEX_CHECK(has_status(impl));
  TARVEX_CHECK(sample_is(impl, kJoints10To60, kPose1To6));
}

void test_odd_spellings() {
  Pardune receiver;
  auto &impl = ParduneTestAccess::impl(receiver);
  // Blanks inside keys, units after values, padded values, a lower-case x, a duplicate X, a field
  // without "=", one with an empty key, empty fields and a trailing separator.
  feed(impl, " J1 agl = 1.5mm;x=1;X=0;X= 7;J2agl=\t+2e1;;noequals;=5;"
             "J3agl=3;J4agl=4;J5agl=5;J6agl=6;Y=8;Z=9;U=10;V=11;W=12;\r");
  TARVEX_CHECK(sample_is(impl, Values{1.5, 20, 3, 4, 5, 6}, Values{7, 8, 9, 10, 11, 12}));
}

void test_cr_lf_line_ends_and_empty_records() {
  Pardune receiver;
  auto &impl = ParduneTestAccess::impl(receiver);
  feed(impl, "\r\n\r\r" + kPoseFields + "\r\n" + kJointFields + "\r\n\r\n");
  TARVEX_CHECK(sample_is(impl, kJoints10To60, kPose1To6));
  TARVEX_CHECK(!has_status(impl));
  TARVEX_CHECK(impl.read_buffer.size() == 1); // the last LF, which the next record will start with
}

void test_bad_value_fails_record_and_discards_pending() {
  const std::string bad_records[] = {"J1agl=abc", "J1agl=", "Unused=abc", "J1agl=1e999"};
  for (const std::string &bad : bad_records) {
    Pardune receiver;
    auto &impl = ParduneTestAccess::impl(receiver);
    feed(impl, kPoseFields + "\r");
    TARVEX_CHECK(impl.pending_fields.size() == 6);
    // The good fields of the failed record are not taken either.
    feed(impl, "J2agl=20;" + bad + ";J3agl=30\r");
    TARVEX_CHECK(impl.pending_fields.empty());
    feed(impl, kJointFields + "\r");
    TARVEX_CHECK(!has_sample(impl));
  }
}

void test_unused_keys_do_not_grow_the_pending_sample() {
  Pardune receiver;
  auto &impl = ParduneTestAccess::impl(receiver);
  for (int i = 0; i < 1000; ++i)
    feed(impl, "Y=1;K" + std::to_string(i) + "=1\r");
  TARVEX_CHECK(impl.pending_fields.size() == 1);
}

} // namespace

int main() {
  test_one_record_in_any_order();
  test_stream_cut_anywhere();
  test_several_records_in_one_chunk();
  test_new_x_discards_unfinished_sample();
  test_status_records();
  test_status_value_outside_int64_drops_the_record();
  test_status_record_leaves_pending_sample();
  test_odd_spellings();
  test_cr_lf_line_ends_and_empty_records();
  test_bad_value_fails_record_and_discards_pending();
  test_unused_keys_do_not_grow_the_pending_sample();
  return tarvex::test::finish();
}
