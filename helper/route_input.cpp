// Route resolution: depth and cycle limits, then the members of a combination.
#include "helper/route_input.h"

#include <algorithm>

namespace bm::helper {

// Works out what kind of input a source is in two stages. Its properties are first reduced to a
// transport and an input flag; resolve_input_route() then fetches such evidence through the reader
// callback and, for a combination, calls itself on the members and merges their answers.
std::optional<InputRoute> input_route_from_raw(uint32_t raw) {
  if (raw > 3) return std::nullopt;
  return InputRoute(raw);
}

uint32_t transport_from_properties(const std::map<std::string, std::string>& properties) {
  auto get = [&](const char* key) -> std::string {
    auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
  };
  // Tested before the bus, so a filter source that also reports "usb" still counts as a
  // combination.
  if (!get("device.master_device").empty()) return kTransportAggregate;
  if (get("device.form_factor") == "internal") return kTransportBuiltIn;
  const std::string bus = get("device.bus");
  if (bus == "pci" || bus == "platform" || bus == "isa") return kTransportBuiltIn;
  if (bus == "usb") return kTransportUsb;
  if (bus == "bluetooth") return kTransportBluetooth;
  return kTransportVirtual;
}

DeviceEvidence evidence_from_properties(const std::map<std::string, std::string>& properties,
                                        bool is_monitor, unsigned channels) {
  DeviceEvidence e;
  e.transport_type = transport_from_properties(properties);
  e.has_input_streams = !is_monitor && channels > 0;
  if (e.transport_type == kTransportAggregate) {
    // at() cannot throw here: the aggregate transport is returned only when this property exists
    // and is not empty.
    e.members = std::vector<std::string>{properties.at("device.master_device")};
  }
  return e;
}

InputRoute resolve_input_route(const std::string& device, const EvidenceReader& read,
                               const std::vector<std::string>& visited) {
  // The first device sees an empty path, so eight devices may be chained and a ninth gives
  // unknown.
  if (visited.size() >= 8) return InputRoute::unknown;
  if (std::find(visited.begin(), visited.end(), device) != visited.end()) {
    return InputRoute::unknown;
  }
  std::optional<DeviceEvidence> e = read(device);
  if (!e) return InputRoute::unknown;
  if (!e->has_input_streams) return InputRoute::no_input;
  if (e->transport_type == 0) return InputRoute::unknown;
  if (e->transport_type != kTransportAggregate) {
    return e->transport_type == kTransportBuiltIn ? InputRoute::built_in : InputRoute::other;
  }
  if (!e->members || e->members->empty() || e->members->size() > 64) return InputRoute::unknown;
  // Each level extends its own copy, so a device reached through two separate members is not
  // mistaken for a cycle.
  std::vector<std::string> path = visited;
  path.push_back(device);
  bool any = false, all_built_in = true;
  for (const auto& member : *e->members) {
    InputRoute r = resolve_input_route(member, read, path);
    // Members without input do not count: built-in plus no input gives built-in, built-in plus USB
    // gives other, and no input throughout gives unknown.
    if (r == InputRoute::no_input) continue;
    if (r == InputRoute::unknown) return InputRoute::unknown;
    any = true;
    all_built_in = all_built_in && r == InputRoute::built_in;
  }
  if (!any) return InputRoute::unknown;
  return all_built_in ? InputRoute::built_in : InputRoute::other;
}

}  // namespace bm::helper
