// Filter and sort arguments through CommandCall, on the store's value readers.
#include "app/library_args.h"

namespace bm::app {

namespace {

// The store's readers answer an optional value; a present argument is never
// null here, since the call reads null as absent before asking them.
template <typename T, typename Reader>
auto present(Reader reader) {
  return [reader](const Json& v) -> Result<T> {
    BM_TRY(std::optional<T> value, reader(v));
    return value.value_or(T{});
  };
}

}  // namespace

Result<std::optional<store::LibraryFilter>> library_filter_arg(const CommandCall& call) {
  return call.opt_named<store::LibraryFilter>(
      "filter", present<store::LibraryFilter>(store::read_library_filter));
}

Result<std::optional<store::LibrarySort>> library_sort_arg(const CommandCall& call) {
  return call.opt_named<store::LibrarySort>("sort",
                                            present<store::LibrarySort>(store::read_library_sort));
}

}  // namespace bm::app
