// The filter and sort arguments as a command reads them, from request text
// read the way both shells read it (repeated keys reach the argument reader).
#include "app/library_args.h"

#include <gtest/gtest.h>

#include "shell/request_envelope.h"

namespace bm::app {
namespace {

// A call of `command` carrying the "args" of a request text.
CommandCall call_from(const std::string& command, const std::string& args_text) {
  auto request = shell::read_request_envelope(R"({"id":1,"cmd":")" + command + R"(","args":)" +
                                              args_text + "}");
  EXPECT_TRUE(request.has_value()) << request.error().message();
  return CommandCall(command, request->value["args"], "main", nullptr, nullptr, nullptr,
                     std::move(request->argument_faults));
}

TEST(LibraryArgs, FilterArgument) {
  store::LibraryFilter trashed;
  trashed.trash = store::TrashScope::Trashed;
  EXPECT_EQ(library_filter_arg(call_from("search", "{}")).value(), std::nullopt);
  EXPECT_EQ(library_filter_arg(call_from("search", R"({"filter":null})")).value(), std::nullopt);
  EXPECT_EQ(library_filter_arg(call_from("search", R"({"filter":{}})")).value(), store::LibraryFilter{});
  EXPECT_EQ(library_filter_arg(call_from("search", R"({"filter":{"trash":"trashed"}})")).value(), trashed);

  struct Case {
    const char* args;
    const char* error;
  };
  const Case refused[] = {
      {R"({"filter":{"kinds":null}})",
       "invalid args `filter` for command `library_list`: invalid type: null, expected a sequence"},
      {R"({"filter":{"kinds":["plaud"],"kinds":[]}})",
       "invalid args `filter` for command `library_list`: duplicate field `kinds`"},
      // Deeper repeats and a repeated argument name are the argument's error too.
      {R"({"filter":{"modalities":[{"ink":null,"ink":null}]}})",
       "invalid args `filter` for command `library_list`: duplicate field `ink`"},
      {R"({"filter":{},"filter":{"trash":"both"}})",
       "invalid args `filter` for command `library_list`: duplicate field `filter`"},
      {R"({"filter":7})",
       "invalid args `filter` for command `library_list`: invalid type: integer `7`, expected struct "
       "LibraryFilter"},
  };
  for (const auto& c : refused) {
    auto f = library_filter_arg(call_from("library_list", c.args));
    ASSERT_FALSE(f) << c.args;
    EXPECT_EQ(f.error().message(), c.error);
  }
  // A repeat inside another argument leaves this one readable.
  EXPECT_TRUE(library_filter_arg(call_from("search", R"({"sort":"a","sort":"b","filter":{}})")));
}

TEST(LibraryArgs, SortArgument) {
  EXPECT_EQ(library_sort_arg(call_from("library_list", "{}")).value(), std::nullopt);
  EXPECT_EQ(library_sort_arg(call_from("library_list", R"({"sort":null})")).value(), std::nullopt);
  EXPECT_EQ(library_sort_arg(call_from("library_list", R"({"sort":"title-asc"})")).value(),
            store::LibrarySort::TitleAsc);
  auto bad = library_sort_arg(call_from("document_ids", R"({"sort":"newest"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid args `sort` for command `document_ids`: unknown variant `newest`, expected one "
            "of `captured-desc`, `captured-asc`, `title-asc`, `duration-desc`");
}

}  // namespace
}  // namespace bm::app
