/*
 * Runs the folder commands against a fresh archive and checks their answers, their exact error
 * texts and what they leave in the database. Tests make folders through the fixture's helpers,
 * change them with the command under test, then read the state back through the folder list or
 * plain SQL. A new archive already holds one built-in folder, "Rizaz" with the id "system-clips",
 * so lists and row counts include it. The helpers that touch the database take its lock
 * themselves, and the tests call them without holding it.
 */
#include "library/folder_commands.h"

#include <string>

#include "tests/store/library_fixture.h"
#include "tests/store/store_test_util.h"

namespace bm::library {
namespace {

using store::testing::add_doc;
using store::testing::add_source;
using store::testing::count_rows;
using store::testing::DocSpec;
using store::testing::run_sql;

class FolderCommands : public store::testing::FreshArchive {
 protected:
  // The new folder's id; fails the test when the command fails.
  std::string create(const std::string& name, std::optional<std::string> parent = std::nullopt) {
    // An EXPECT does not stop the test, so after a failure the caller goes on with an empty id.
    auto made = folder_create(*db_, name, parent);
    EXPECT_TRUE(made) << name << ": " << (made ? "" : made.error().message());
    return made ? (*made)["id"].get<std::string>() : "";
  }
  // The message of a refused create. An unexpected success gives "created", which then fails the
  // comparison with the expected text.
  std::string create_error(const std::string& name, std::optional<std::string> parent = std::nullopt) {
    auto made = folder_create(*db_, name, parent);
    return made ? "created" : made.error().message();
  }
  // Names of the listed folders, in order.
  std::vector<std::string> names(bool include_deleted = false) {
    // Without include_deleted the list leaves out folders in the Trash.
    auto list = folders_list(*db_, include_deleted);
    EXPECT_TRUE(list);
    std::vector<std::string> out;
    if (list)
      for (const auto& f : *list) out.push_back(f["name"].get<std::string>());
    return out;
  }
  // Looks among trashed folders too, so a test can follow a folder through trashing and restoring.
  // The result is null when no folder has the id.
  Json listed(const std::string& id) {
    auto list = folders_list(*db_, true);
    if (list)
      for (const auto& f : *list)
        if (f["id"] == id) return f;
    return nullptr;
  }
  // Counts the table itself, so trashed and built-in folders are included.
  int64_t folder_rows() {
    auto lock = db_->lock();
    return count_rows(*lock, "SELECT count(*) FROM folders");
  }
  // Adds notes under one shared recorder source, which is inserted by the first call and found by
  // later ones. With trashed set, the notes get a deletion time and count as being in the Trash.
  void add_notes(std::initializer_list<const char*> ids, bool trashed = false) {
    auto lock = db_->lock();
    if (count_rows(*lock, "SELECT count(*) FROM sources WHERE id = 'recorder'") == 0)
      add_source(*lock, "recorder", "recorder");
    for (const char* id : ids) {
      DocSpec spec;
      if (trashed) spec.deleted_at = 3;
      add_doc(*lock, id, "recorder", spec);
    }
  }
};

TEST_F(FolderCommands, CreateStoresTheNormalFormAndAnswersTheFolder) {
  // Runs of white space, tabs and line breaks included, become one space and the ends are trimmed;
  // the normalized name is also lower-cased.
  auto made = folder_create(*db_, "\t Project \n  Notes ", std::nullopt);
  ASSERT_TRUE(made) << made.error().message();
  // The six fields are the ones read below, so a field added to the answer has to be counted here.
  EXPECT_EQ(made->size(), 6u);
  EXPECT_EQ((*made)["name"], "Project Notes");
  EXPECT_TRUE((*made)["parentId"].is_null());
  EXPECT_TRUE((*made)["semanticKey"].is_null());
  EXPECT_EQ((*made)["documentCount"], 0);
  EXPECT_TRUE((*made)["deletedAt"].is_null());
  std::string id = (*made)["id"].get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  // Groups of 8 and 4 digits with a hyphen after each fill positions 0 to 13, so position 14 holds
  // the version digit.
  EXPECT_EQ(id[14], '4') << "a version-4 UUID";

  auto lock = db_->lock();
  EXPECT_EQ(count_rows(*lock, "SELECT count(*) FROM folders WHERE name = 'Project Notes' AND "
                              "normalized_name = 'project notes' AND created_at = updated_at"),
            1);
}

TEST_F(FolderCommands, SiblingNamesAndParents) {
  const std::string taken = "A folder with that name already exists here.";
  std::string work = create("Work");
  // Taken after "Work" exists, so the later comparison covers just the refused creates.
  int64_t before = folder_rows();
  EXPECT_EQ(create_error("work"), taken);
  EXPECT_EQ(create_error("  WORK "), taken);
  // The seeded clips folder holds the lower-case name "clips".
  EXPECT_EQ(create_error("Clips"), taken);
  EXPECT_EQ(create_error(""), "A folder needs a name.");
  // One character over the limit of 120.
  EXPECT_EQ(create_error(std::string(121, 'x')), "Folder names can be at most 120 characters.");
  EXPECT_EQ(folder_rows(), before) << "refused creates leave nothing behind";

  // The same name under another parent is fine, and so is a name a trashed
  // sibling held.
  std::string inner = create("Work", work);
  auto made = folder_create(*db_, "Inner", work);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["parentId"], work);
  std::string old = create("Archive");
  // Once "Archive" is in the Trash its name is free, and "archive" can be created beside it.
  ASSERT_TRUE(folder_trash(*db_, old));
  create("archive");

  EXPECT_EQ(create_error("x", std::string("no-such-folder")), "Choose an available parent folder.");
  // A trashed parent is refused with the same message as one that does not exist.
  ASSERT_TRUE(folder_trash(*db_, inner));
  EXPECT_EQ(create_error("x", inner), "Choose an available parent folder.");
}

TEST_F(FolderCommands, RenameRules) {
  std::string a = create("Alpha");
  create("Beta");
  ASSERT_TRUE(folder_rename(*db_, a, "  alpha  one "));
  EXPECT_EQ(listed(a)["name"], "alpha one");
  // The normalized name stays "alpha one", and the folder's own row does not count as a clash.
  ASSERT_TRUE(folder_rename(*db_, a, "ALPHA ONE")) << "a folder may take its own name in another case";

  // "beta" meets the normalized name of "Beta". Unlike a create, which answers with a sentence of
  // its own, a rename passes on the database error, and the old name stays.
  auto taken = folder_rename(*db_, a, "beta");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), ErrorKind::Db) << "the database's refusal is the answer";
  EXPECT_EQ(listed(a)["name"], "ALPHA ONE");

  // The built-in folder is refused before the name is looked at: its present name and an empty one
  // get the same answer.
  for (const char* name : {"Rizaz", "Clips", ""}) {
    auto clips = folder_rename(*db_, "system-clips", name);
    ASSERT_FALSE(clips);
    EXPECT_EQ(clips.error().message(), "The Rizaz folder is part of quick capture and cannot be renamed.");
  }

  auto missing = folder_rename(*db_, "nope", "Name");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: folder nope");
  // To a rename, a trashed folder is as good as missing.
  ASSERT_TRUE(folder_trash(*db_, a));
  auto trashed = folder_rename(*db_, a, "Name");
  ASSERT_FALSE(trashed);
  EXPECT_EQ(trashed.error().message(), "not found: folder " + a);
  // For other folders the name is checked first, so the unknown id "x" is not what gets reported.
  EXPECT_EQ(folder_rename(*db_, "x", " ").error().message(), "A folder needs a name.");
}

TEST_F(FolderCommands, TrashAndRestore) {
  auto clips = folder_trash(*db_, "system-clips");
  ASSERT_FALSE(clips);
  EXPECT_EQ(clips.error().message(), "The Rizaz folder cannot be deleted.");

  std::string parent = create("Parent");
  std::string child = create("Child", parent);
  // The live child blocks its parent; once the child is in the Trash, the parent can follow.
  auto refused = folder_trash(*db_, parent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Move or delete this folder's subfolders before deleting it.");

  ASSERT_TRUE(folder_trash(*db_, child));
  ASSERT_TRUE(folder_trash(*db_, parent));
  EXPECT_TRUE(listed(parent)["deletedAt"].is_number());
  // Kept to show that a second trashing does not move the deletion time.
  int64_t deleted_at = listed(parent)["deletedAt"].get<int64_t>();
  auto again = folder_trash(*db_, parent);
  ASSERT_TRUE(again) << "trashing a trashed folder is no error";
  EXPECT_TRUE(again->is_null());
  EXPECT_EQ(listed(parent)["deletedAt"], deleted_at) << "and changes nothing";
  EXPECT_TRUE(folder_trash(*db_, "no-such-folder"));
  EXPECT_EQ(names(), (std::vector<std::string>{"Rizaz"}));
  // Trashed folders take their place by name, after the built-in one.
  EXPECT_EQ(names(true), (std::vector<std::string>{"Rizaz", "Child", "Parent"}));

  ASSERT_TRUE(folder_restore(*db_, parent));
  EXPECT_TRUE(listed(parent)["deletedAt"].is_null());
  // A restore that would give two live siblings one name is refused.
  create("Child", parent);
  // The trashed child and the new "Child" have the same parent and the same normalized name, so
  // the restore fails and the old one stays in the Trash.
  auto clash = folder_restore(*db_, child);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind(), ErrorKind::Db);
  EXPECT_TRUE(listed(child)["deletedAt"].is_number());
}

TEST_F(FolderCommands, ListOrderAndCounts) {
  std::string b = create("banana");
  create("Aardvark");
  create("apple");
  EXPECT_EQ(names(), (std::vector<std::string>{"Rizaz", "Aardvark", "apple", "banana"}))
      << "built-in folders first, then by name whatever the case";
  Json clips = listed("system-clips");
  EXPECT_EQ(clips["semanticKey"], "clips");

  add_notes({"n1", "n2"});
  add_notes({"n3"}, /*trashed=*/true);
  // A trashed note can still be filed: n3 goes into the folder and is then left out of its count.
  for (const char* doc : {"n1", "n2", "n3"}) ASSERT_TRUE(document_file(*db_, doc, b));
  EXPECT_EQ(listed(b)["documentCount"], 2) << "notes in the Trash are not counted";
}

TEST_F(FolderCommands, NamesWithControlCharactersAreRefusedButStoredOnesStillList) {
  EXPECT_EQ(create_error("bad\x1b[2Jname"), "Folder names cannot contain control or formatting characters.");
  // U+202E turns the display direction round, so this name would be shown as "exe.pdf".
  EXPECT_EQ(create_error("\u202Efdp.exe"), "Folder names cannot contain control or formatting characters.");
  std::string ok = create("fine");
  // The explicit length keeps the text after the embedded NUL, where a plain C string would end.
  auto rename = folder_rename(*db_, ok, std::string("fi\0ne", 6));
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().message(), "Folder names cannot contain control or formatting characters.");
  // A name written before the rule existed is still listed as stored.
  const std::string old_name = "old\x07\u202Ename";
  {
    // Written with SQL because folder_create refuses such a name. The same value is bound as both
    // name and normalized name.
    auto lock = db_->lock();
    auto st = lock->prepare(
        "INSERT INTO folders (id, name, normalized_name, created_at, updated_at) VALUES ('old', ?1, ?1, 1, 1)");
    ASSERT_TRUE(st);
    st->bind(1, old_name);
    ASSERT_TRUE(st->run());
  }
  EXPECT_EQ(listed("old")["name"], old_name);
  // The built-in folder, "fine" and "old".
  EXPECT_EQ(names().size(), 3u);
}

TEST_F(FolderCommands, FilingMovesUnfilesAndLocates) {
  std::string first = create("First");
  std::string second = create("Second");
  add_notes({"doc"});

  auto none = document_folder(*db_, "doc");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());

  ASSERT_TRUE(document_file(*db_, "doc", first));
  EXPECT_EQ(listed(first)["documentCount"], 1);
  // A note sits in one folder at a time, so filing it again moves it and the first folder's count
  // falls to 0.
  ASSERT_TRUE(document_file(*db_, "doc", second));
  EXPECT_EQ(listed(first)["documentCount"], 0);
  EXPECT_EQ(listed(second)["documentCount"], 1);
  auto located = document_folder(*db_, "doc");
  ASSERT_TRUE(located);
  EXPECT_EQ((*located)["id"], second);
  // This answer carries 0 although the list has just given 1 for the same folder; real counts come
  // from folders_list.
  EXPECT_EQ((*located)["documentCount"], 0);

  // A trashed folder still holds its notes and is still reported.
  ASSERT_TRUE(folder_trash(*db_, second));
  located = document_folder(*db_, "doc");
  ASSERT_TRUE(located);
  EXPECT_EQ((*located)["id"], second);
  EXPECT_TRUE((*located)["deletedAt"].is_number());

  // But nothing can be filed into it.
  auto refused = document_file(*db_, "doc", second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(refused.error().message(), "not found: folder " + second);
  EXPECT_EQ(document_file(*db_, "doc", "missing").error().message(), "not found: folder missing");

  // Unfiling works although the folder is in the Trash, and afterwards the note has no folder.
  ASSERT_TRUE(document_unfile(*db_, "doc"));
  EXPECT_TRUE(document_folder(*db_, "doc")->is_null());
  auto again = document_unfile(*db_, "doc");
  ASSERT_TRUE(again) << "unfiling a note in no folder is no error";
  EXPECT_TRUE(again->is_null());
}

}  // namespace
}  // namespace bm::library
