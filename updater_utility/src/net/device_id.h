// device_id: an identifier that stays the same across runs, reinstalls and users without
// exposing the machine identifier itself: SHA-256 of the machine's UUID text.
#pragma once

#include <string>
#include <vector>

namespace device_id {

// 64 lower-case hexadecimal digits, or empty when the machine has no readable identifier
// (/etc/machine-id, else /var/lib/dbus/machine-id). Blocking (reads one small file), any
// thread, computed afresh on every call. Never throws.
std::string getStableDeviceId();

namespace detail {

// The first path whose content is a machine identifier gives the device id; empty if none.
std::string getStableDeviceIdFrom(const std::vector<std::string>& paths);

// A machine-id file's content (32 hex digits, optionally followed by a line break) as the
// canonical 8-4-4-4-12 lower-case UUID text; empty when the content is anything else.
std::string uuidTextFromMachineId(const std::string& content);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits (libcrypto); empty if libcrypto fails.
std::string sha256Hex(const std::string& bytes);

}  // namespace detail
}  // namespace device_id
