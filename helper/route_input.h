// What kind of device the recorder's input really is (none, built-in, other),
// worked out from the sound server's properties of the source. A filter or
// remap source counts as a combination of its master, followed down to the
// device that actually captures.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bm::helper {

enum class InputRoute : uint32_t { unknown = 0, no_input = 1, built_in = 2, other = 3 };

// A raw value above 3 makes no route.
std::optional<InputRoute> input_route_from_raw(uint32_t raw);

constexpr uint32_t four_cc(const char (&code)[5]) {
  return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 |
         uint32_t(uint8_t(code[2])) << 8 | uint32_t(uint8_t(code[3]));
}

// Transport kinds, as four-character codes (0 = cannot be told).
inline constexpr uint32_t kTransportBuiltIn = four_cc("bltn");
inline constexpr uint32_t kTransportAggregate = four_cc("grup");
inline constexpr uint32_t kTransportUsb = four_cc("usb ");
inline constexpr uint32_t kTransportBluetooth = four_cc("blue");
inline constexpr uint32_t kTransportVirtual = four_cc("virt");

// What is read about one source.
struct DeviceEvidence {
  uint32_t transport_type = 0;
  bool has_input_streams = false;
  // Only for combinations (filter or remap sources): the sources they draw on.
  std::optional<std::vector<std::string>> members;
};

// The transport of a source from its properties: an internal form factor or a
// built-in card (on the PCI, platform or ISA bus) is built-in; USB, Bluetooth
// and every other kind of device are not; a source with a master device is a
// combination of it.
uint32_t transport_from_properties(const std::map<std::string, std::string>& properties);

// Evidence of a source; a monitor of a sink has no input of its own.
DeviceEvidence evidence_from_properties(const std::map<std::string, std::string>& properties,
                                        bool is_monitor, unsigned channels);

using EvidenceReader = std::function<std::optional<DeviceEvidence>(const std::string& device)>;

// The route of `device`; `visited` holds the devices already on the path.
InputRoute resolve_input_route(const std::string& device, const EvidenceReader& read,
                               const std::vector<std::string>& visited = {});

}  // namespace bm::helper
