#pragma once

// Every time-out, retry count and size bound of the Epson controller interface, in one place: the
// command client and the telemetry receiver both read them from here.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace epson {

// --- command port ---
constexpr std::uint16_t kCommandPort = 5000;
// Reply time-out of the login, the logout, every query and every non-motion statement.
constexpr std::chrono::milliseconds kCommandTimeout{5000};
// A Go or Move is answered only when the robot has stopped.
constexpr std::chrono::milliseconds kMotionTimeout{300000};
// Reply time-out of a pause or continue written while a motion holds the connection.
constexpr std::chrono::milliseconds kControlReplyTimeout{5000};
// A pause or continue whose motion has returned waits for the connection, to read its reply
// itself, in steps this long: between them it looks whether another holder has handed the reply
// over already.
constexpr std::chrono::milliseconds kControlConnectionPoll{50};
// How long a robot-state poll waits for the connection before it gives up.
constexpr std::chrono::milliseconds kStateLockWait{250};
constexpr std::chrono::seconds kConnectTimeout{20};
// A blocking receive gives up after this long without data, so that a reply deadline is checked at
// least this often; the last part of a wait shorter than this is a poll() of its own length.
constexpr std::chrono::milliseconds kReceiveSlice{1000};
constexpr int kLoginAttempts = 3;
constexpr std::chrono::seconds kLoginRetryPause{2};

// No legitimate reply comes near this (the longest, a twelve-number Print, is a few hundred
// bytes). A controller or peer that sends more without ending the reply is treated like a broken
// connection instead of growing the buffer without limit.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;
// The reply buffer also holds the CR LF that ends a reply of the full length.
constexpr std::size_t kReplyBufferBytes = kMaxReplyBytes + 2;
// Most bytes one receive takes from the command socket: many replies, or one long one.
constexpr std::size_t kReceiveChunkBytes = 8192;

// Point-to-point speed is a percentage on a fixed 1..100 scale.
constexpr std::int32_t kMaxSpeedPercent = 100;

// Read-back tolerances: slot-15 tool definition (mm or deg) and safety-cuboid bounds (mm).
constexpr double kToolReadBackTolerance = 0.0001;
constexpr double kCuboidReadBackTolerance = 0.005;

// Tool slots that can hold a definition are 1..kLastToolNumber; 0 selects the flange.
constexpr int kLastToolNumber = 15;
// The slot the TCP-offset layer keeps for itself.
constexpr int kTcpToolSlot = 15;

// --- telemetry port ---
constexpr std::uint16_t kTelemetryPort = 2000;
// The first complete six-axis sample must arrive this soon after connecting.
constexpr std::chrono::seconds kFirstSampleTimeout{2};
// Pause between reconnection attempts after the telemetry stream broke.
constexpr std::chrono::seconds kTelemetryReconnectPause{1};
// A record is a dozen short fields, well under 1 KiB. A stream that goes further than this
// without a CR is treated as a read error (buffer dropped, connection opened again) instead of
// growing the buffer without limit.
constexpr std::size_t kMaxTelemetryRecordBytes = 64 * 1024;

} // namespace epson
