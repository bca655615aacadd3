/*
 * Tests the store that keeps each recovery record in its own protected file, named after the task
 * id. The fixture shares one protector with the store, so tests can seal payloads themselves or
 * open what was saved. Saves are checked for exact content, for folder limits and for refusing
 * links; loads for order, for expiry and for which files they delete. That last difference matters
 * most: a file proven corrupt is purged, while one whose protection cannot be undone is kept. The
 * closing tests cover the id-to-path rule and the store that holds nothing.
 */
#include "app/storage/recovery_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "app/domain/errors.h"
#include "app/storage/recovery_record_file.h"
#include "support/storage_fixtures.h"

namespace velko::storage {
namespace {
namespace fs = std::filesystem;
using domain::RecoveryOwner;
using domain::RecoveryRecord;
using domain::RecoveryStorageError;
using testing::StorageTempDir;
using testing::list_names;
using testing::read_bytes;
using testing::write_bytes;

// The quarter second shows that fractions survive saving. Payloads written by hand use whole
// seconds, so they lie 250000 microseconds before T0.
const OffsetDateTime T0 = *OffsetDateTime::parse("2025-03-01T08:15:30.250000+00:00");
const std::string DIGEST(64, 'a');

// The number is padded to 12 digits, so sorting by file name equals sorting by n. The text has 36
// characters and fits the buffer with its ending NUL.
std::string id_of(int n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "0f8c1e2a-3b4d-4c5e-8f90-%012d", n);
  return buffer;
}

// Records built from the same arguments compare equal, which lets tests rebuild an expected record
// instead of keeping it. Each one lives for seven days from its creation time.
RecoveryRecord make_record(const std::string& id, OffsetDateTime created = T0, std::string material = "看看 https://v.example/abc") {
  return RecoveryRecord(RecoveryRecord::Fields{
      .task_id = id,
      .material = std::move(material),
      .output_dir = "/home/u/视频",
      .owner = RecoveryOwner::machine(DIGEST),
      .created_at = created,
      .expires_at = created + std::chrono::days(7),
      .recovery_ticket = "",
      .filename_stem = "",
      .use_analysis_title = false,
  });
}

// The store is initialised from folder and protector, so both must stay declared above it. The
// folder is not created here, and now lies one hour into the life of a record created at T0.
class RecoveryStoreTest : public ::testing::Test {
 protected:
  StorageTempDir dir;
  fs::path folder = dir / "local" / "Velko" / "VelkoAiDownloader" / "recovery";
  std::shared_ptr<WindowsDpapiProtector> protector =
      testing::make_file_key_protector(dir / "config" / "key", std::string(RECOVERY_ENTROPY));
  DpapiRecoveryStore store{folder, protector};
  OffsetDateTime now = T0 + std::chrono::hours(1);

  // Expects a lower-case id, since the store lowers the case of file names while this does not.
  fs::path file_of(const std::string& id) const { return folder / (id + ".bin"); }

  // A record file holding exactly `payload` under the store's protection.
  void put_payload(const std::string& name, const std::string& payload) {
    fs::create_directories(folder);
    const auto sealed = protector->protect(std::vector<std::uint8_t>(payload.begin(), payload.end()));
    write_bytes(folder / name, std::string(RECOVERY_FILE_MAGIC) + std::string(sealed.begin(), sealed.end()));
  }

  // Opens a saved file independently of the store's own reader. The 18 skipped bytes are the file
  // header: 17 visible characters and a NUL.
  std::string payload_of(const fs::path& file) const {
    const std::string content = read_bytes(file);
    const auto plain = protector->unprotect(std::vector<std::uint8_t>(content.begin() + 18, content.end()));
    return std::string(plain.begin(), plain.end());
  }
};

// The smallest valid version 4 payload, with whole-second times. An extra member must bring its
// own leading comma.
std::string v4_payload(const std::string& id, const std::string& extra = "") {
  return "{\"version\":4,\"task_id\":\"" + id +
         "\",\"material\":\"m\",\"recovery_ticket\":\"\",\"filename_stem\":\"\",\"use_analysis_title\":false,"
         "\"output_dir\":\"/o\",\"owner\":{\"kind\":\"machine\",\"key\":\"k\"},"
         "\"created_at\":\"2025-03-01T08:15:30+00:00\",\"expires_at\":\"2025-03-08T08:15:30+00:00\"" +
         extra + "}";
}

TEST_F(RecoveryStoreTest, SaveWritesTheExactPayloadAndLoadsItBack) {
  // Uses a ticket with empty material, because a payload holding both is treated as corrupt. The
  // quote, backslash, line break and control character check the escaping.
  const RecoveryRecord record(RecoveryRecord::Fields{
      .task_id = id_of(1),
      .material = "",
      .output_dir = "/home/u/视频",
      .owner = RecoveryOwner::user("sub\"1\\"),
      .created_at = T0,
      .expires_at = T0 + std::chrono::days(7),
      .recovery_ticket = "ticket\n\x01",
      .filename_stem = "片名",
      .use_analysis_title = true,
  });
  store.save(record);
  const fs::path file = file_of(id_of(1));
  // The explicit length keeps the NUL at the end of the header, which a plain literal would lose.
  EXPECT_EQ(read_bytes(file).substr(0, 18), std::string("VELKO-RECOVERY-V1\0", 18));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(payload_of(file),
            "{\"version\":4,\"task_id\":\"" + id_of(1) +
                "\",\"material\":\"\",\"recovery_ticket\":\"ticket\\n\\u0001\",\"filename_stem\":\"片名\","
                "\"use_analysis_title\":true,\"output_dir\":\"/home/u/视频\",\"owner\":{\"kind\":\"user\","
                "\"key\":\"sub\\\"1\\\\\"},\"created_at\":\"2025-03-01T08:15:30.250000+00:00\","
                "\"expires_at\":\"2025-03-08T08:15:30.250000+00:00\"}");
  // Compares whole records, so each field has to survive, including the fraction of the times.
  EXPECT_EQ(store.load_all(now), std::vector<RecoveryRecord>{record});
  EXPECT_EQ(list_names(folder), std::vector<std::string>{id_of(1) + ".bin"});

  // The folder is written in the path's normal form.
  auto untidy = make_record(id_of(2)).fields();
  untidy.output_dir = "/home//u/./视频/";
  store.save(RecoveryRecord(untidy));
  EXPECT_NE(payload_of(file_of(id_of(2))).find("\"output_dir\":\"/home/u/视频\","), std::string::npos);
  // Removed again so that the load below finds one record only.
  store.delete_record(id_of(2));

  // Saving again replaces the record.
  auto fields = record.fields();
  fields.filename_stem = "新";
  const RecoveryRecord changed(fields);
  store.save(changed);
  EXPECT_EQ(store.load_all(now), std::vector<RecoveryRecord>{changed});
}

TEST_F(RecoveryStoreTest, UpperCaseTaskIdIsKeptAndFoundAgain) {
  // The payload keeps the id as given while the file name is lower case. The comparison of the two
  // on loading has to ignore case, or the record would be deleted as one named after another task.
  std::string upper = id_of(7);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const RecoveryRecord record = make_record(upper);
  store.save(record);
  EXPECT_TRUE(fs::exists(file_of(id_of(7)))) << "the file name is lower case";
  EXPECT_EQ(store.load_all(now), std::vector<RecoveryRecord>{record});
  EXPECT_TRUE(fs::exists(file_of(id_of(7)))) << "must not be purged as corrupt";
  // Deleting must map the id to the same lower-case name that saving used.
  store.delete_record(upper);
  EXPECT_FALSE(fs::exists(file_of(id_of(7))));
}

// A payload of the seven version-1 members plus `extra`, members in an unusual order.
std::string old_payload(int version, const std::string& id, const std::string& material, const std::string& extra) {
  // The two times use different offset styles: Z, and +08:00, where 16:15:30 is the same instant
  // as 08:15:30 UTC. The extra members again need a leading comma.
  return "{\"owner\":{\"key\":\"k\",\"kind\":\"user\"},\"version\":" + std::to_string(version) +
         ",\"task_id\":\"" + id + "\",\"material\":\"" + material +
         "\",\"output_dir\":\"/o\",\"created_at\":\"2025-03-01T08:15:30Z\","
         "\"expires_at\":\"2025-03-08T16:15:30+08:00\"" + extra + "}";
}

TEST_F(RecoveryStoreTest, OlderVersionsReadWithDefaults) {
  // Version 2 adds the ticket and version 3 the stem. Members that a version does not know are
  // read as empty text, and the title flag as false.
  put_payload(id_of(1) + ".bin", old_payload(1, id_of(1), "m", ""));
  put_payload(id_of(2) + ".bin", old_payload(2, id_of(2), "", ",\"recovery_ticket\":\"t\""));
  put_payload(id_of(3) + ".bin", old_payload(3, id_of(3), "", ",\"filename_stem\":\"s\",\"recovery_ticket\":\"t\""));
  const auto records = store.load_all(now);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].material(), "m");
  EXPECT_EQ(records[0].recovery_ticket(), "");
  EXPECT_EQ(records[0].filename_stem(), "");
  EXPECT_FALSE(records[0].use_analysis_title());
  EXPECT_EQ(records[0].created_at(), T0 - std::chrono::microseconds(250000));
  // Exactly seven days after creation, which holds only if the +08:00 offset is applied.
  EXPECT_EQ(records[0].expires_at(), T0 - std::chrono::microseconds(250000) + std::chrono::days(7));
  EXPECT_EQ(records[0].owner(), RecoveryOwner("user", "k"));
  EXPECT_EQ(records[1].recovery_ticket(), "t");
  EXPECT_EQ(records[1].filename_stem(), "");
  EXPECT_EQ(records[2].filename_stem(), "s");
  // Duplicate member names count once, with the last value.
  put_payload(id_of(4) + ".bin", old_payload(1, id_of(4), "first", ",\"material\":\"last\""));
  // The load now returns four records, so the flag makes sure that the one with the doubled member
  // is really among them.
  bool found = false;
  for (const auto& record : store.load_all(now)) {
    if (record.task_id() == id_of(4)) {
      found = true;
      EXPECT_EQ(record.material(), "last");
    }
  }
  EXPECT_TRUE(found);
}

// A file is deleted when its framing or its opened payload breaks the format. It stays when
// unprotecting fails, because the store then cannot tell whether the content is bad. One valid
// record checks that neither group disturbs the rest.
TEST_F(RecoveryStoreTest, CorruptFilesArePurgedUnreadableOnesKept) {
  const std::string id = id_of(1);
  struct Case {
    std::string name;
    std::string payload;
    const char* why;
  };
  std::string no_flag = v4_payload(id);
  // The 27 characters are the comma, the quoted member name, the colon and false.
  no_flag.replace(no_flag.find(",\"use_analysis_title\":false"), 27, "");
  // These payloads are sealed correctly, so they fail only after being opened. The set of members
  // must match the version exactly, in the owner as well, the id inside must match the file name,
  // and the expiry must lie after the creation, not at the same instant.
  const std::vector<Case> corrupt = {
      {id_of(10), no_flag, "version 4 without the title flag"},
      {id_of(11), "{\"version\":2,\"task_id\":\"" + id_of(11) +
                      "\",\"material\":\"m\",\"recovery_ticket\":\"\",\"filename_stem\":\"\",\"output_dir\":\"/o\","
                      "\"owner\":{\"kind\":\"machine\",\"key\":\"k\"},\"created_at\":\"2025-03-01T08:15:30+00:00\","
                      "\"expires_at\":\"2025-03-08T08:15:30+00:00\"}",
       "version 2 with a stem"},
      {id_of(12), v4_payload(id_of(12), ",\"extra\":1"), "extra member"},
      {id_of(13), [&] { auto p = v4_payload(id_of(13)); p.replace(p.find("\"key\":\"k\""), 9, "\"key\":\"k\",\"x\":1"); return p; }(), "owner with three members"},
      {id_of(14), [&] { auto p = v4_payload(id_of(14)); p.replace(p.find("machine"), 7, "device"); return p; }(), "owner kind"},
      {id_of(15), [&] { auto p = v4_payload(id_of(15)); p.replace(p.find("08:15:30+00:00"), 14, "08:15:30"); return p; }(), "no offset"},
      {id_of(16), [&] { auto p = v4_payload(id_of(16)); p.replace(p.find("2025-03-08"), 10, "2025-03-01"); return p; }(), "expiry equals creation"},
      {id_of(17), v4_payload(id_of(99)), "named after another task"},
      {id_of(18), "not json", "not JSON"},
      {id_of(19), "{\"version\":4,\"task_id\":\"\xff\"}", "not UTF-8"},
      {id_of(20), [&] { auto p = v4_payload(id_of(20)); p.replace(p.find("\"version\":4"), 11, "\"version\":\"4\""); return p; }(), "version as text"},
      {id_of(21), [&] { auto p = v4_payload(id_of(21)); p.replace(p.find("\"version\":4"), 11, "\"version\":5"); return p; }(), "version 5"},
      {id_of(22), [&] { auto p = v4_payload(id_of(22)); p.replace(p.find("false"), 5, "0"); return p; }(), "flag not boolean"},
      {id_of(23), [&] { auto p = v4_payload(id_of(23)); p.replace(p.find("\"recovery_ticket\":\"\""), 20, "\"recovery_ticket\":\"t\""); return p; }(), "material and ticket"},
      {id_of(24), [&] { auto p = v4_payload(id_of(24)); p.replace(p.find("\"m\""), 3, "7"); return p; }(), "material not text"},
      {id_of(25), "[]", "array"},
      {id_of(26), "\xEF\xBB\xBF" + v4_payload(id_of(26)), "byte-order mark"},
  };
  // This also creates the folder that the direct writes below need.
  for (const Case& c : corrupt) put_payload(c.name + ".bin", c.payload);
  // Wrong framing.
  write_bytes(folder / (id_of(30) + ".bin"), std::string(RECOVERY_FILE_MAGIC));
  // One byte over the limit of 262144 after the header, so the size alone condemns the file.
  write_bytes(folder / (id_of(31) + ".bin"), std::string(RECOVERY_FILE_MAGIC) + std::string(262145, 'x'));
  // The header has the right length but names another version, which counts as corrupt.
  write_bytes(folder / (id_of(32) + ".bin"), "VELKO-RECOVERY-V2" + std::string(1, '\0') + "xxxx");
  // Unreadable: another entropy, damaged protection, exactly at the size limit.
  const std::string foreign_payload = v4_payload(id_of(40));
  // The same key path with a different entropy: the payload is well formed, but the store's
  // protector cannot open it.
  const auto foreign = testing::make_file_key_protector(dir / "config" / "key", std::string(ENTROPY))
                           ->protect(std::vector<std::uint8_t>(foreign_payload.begin(), foreign_payload.end()));
  write_bytes(folder / (id_of(40) + ".bin"), std::string(RECOVERY_FILE_MAGIC) + std::string(foreign.begin(), foreign.end()));
  put_payload(id_of(41) + ".bin", v4_payload(id_of(41)));
  std::string damaged = read_bytes(folder / (id_of(41) + ".bin"));
  // Flipping one bit of the last byte is enough to make unprotecting fail.
  damaged.back() = static_cast<char>(damaged.back() ^ 1);
  write_bytes(folder / (id_of(41) + ".bin"), damaged);
  // Exactly at the limit, so the size check passes and the failure comes from unprotecting. That
  // is why this file stays while the one a byte longer is deleted.
  write_bytes(folder / (id_of(42) + ".bin"), std::string(RECOVERY_FILE_MAGIC) + std::string(262144, 'x'));
  put_payload(id + ".bin", v4_payload(id));

  // The second round shows that the result is stable: the unreadable files are not deleted by a
  // later load either.
  for (int round = 0; round < 2; ++round) {
    // This time lies between the creation on 1 March and the expiry on 8 March, so expiry plays no
    // part.
    const auto records = store.load_all(*OffsetDateTime::parse("2025-03-02T00:00:00+00:00"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].task_id(), id);
    EXPECT_EQ(list_names(folder), (std::vector<std::string>{id + ".bin", id_of(40) + ".bin", id_of(41) + ".bin",
                                                             id_of(42) + ".bin"}));
  }
}

TEST_F(RecoveryStoreTest, FolderLimits) {
  fs::create_directories(folder);
  // Files count by their name alone. One byte of junk takes a place just like a real record.
  for (int i = 0; i < 100; ++i) write_bytes(file_of(id_of(i)), "x");
  EXPECT_THROW(store.save(make_record(id_of(100))), RecoveryStorageError);
  EXPECT_FALSE(fs::exists(file_of(id_of(100))));
  // Replacing a file adds none, so the count stays at 100 and the save passes.
  EXPECT_NO_THROW(store.save(make_record(id_of(5))));
  for (int i = 0; i < 100; ++i) fs::remove(file_of(id_of(i)));

  // Sizes up to exactly 32 MiB pass; one byte more does not.
  write_bytes(file_of(id_of(1)), "");
  fs::resize_file(file_of(id_of(1)), DpapiRecoveryStore::MAX_DIRECTORY_BYTES);
  // The check looks at the bytes already in the folder and not at those about to be added, so a
  // folder at exactly the limit still takes one more record.
  EXPECT_NO_THROW(store.save(make_record(id_of(2))));
  // Now over the limit together with the saved record, whose old size counts.
  EXPECT_THROW(store.save(make_record(id_of(2))), RecoveryStorageError);
  // Shrinks the large file so that both files together reach exactly the limit. The next save
  // therefore passes, and the one after it finds the folder over the limit.
  fs::resize_file(file_of(id_of(1)), DpapiRecoveryStore::MAX_DIRECTORY_BYTES - fs::file_size(file_of(id_of(2))));
  EXPECT_NO_THROW(store.save(make_record(id_of(3))));
  EXPECT_THROW(store.save(make_record(id_of(4))), RecoveryStorageError);
}

// A batch must refuse exactly what saving its records one after another would refuse, and then
// leave none of them behind.
TEST_F(RecoveryStoreTest, BatchLimitsMatchOneSaveAfterAnother) {
  // The size cases need the exact length of a saved record, so one is written to a separate folder
  // and measured. It fits the whole batch because the ids have equal length and the other fields
  // are the same.
  std::uintmax_t record_size = 0;
  {
    StorageTempDir scratch;
    DpapiRecoveryStore probe{scratch.path(), protector};
    probe.save(make_record(id_of(1)));
    record_size = fs::file_size(scratch / (id_of(1) + ".bin"));
  }
  struct Case {
    const char* name;
    int small_files;  // one-byte record files, ids from 1000
    std::vector<int> folders;  // folders named like records
    std::vector<int> links;    // links named like records, to a file outside
    int bulk_records;  // >= 0: one more file of the size limit less this many records' bytes...
    int bulk_extra;    // ...plus these bytes
    // Numbers for id_of(), in saving order. A number may appear twice.
    std::vector<int> batch;
    bool saved;
  };
  // For the sizes, let r be the record size and the bulk file the limit less 2r. Before the third
  // save the folder holds exactly the limit, which passes; with one extra byte it does not. For
  // the count, 97 files plus a folder make 98, so records 1 and 2 fill it to 100 and record 3 is
  // refused.
  const std::vector<Case> cases = {
      {"fills the last free places", 97, {}, {}, -1, 0, {1, 2, 3}, true},
      {"one record past the count", 97, {}, {}, -1, 0, {1, 2, 3, 4}, false},
      {"a folder named like a record counts", 97, {9}, {}, -1, 0, {1, 2, 3}, false},
      {"replacing at the count limit", 100, {}, {}, -1, 0, {1000, 1099}, true},
      {"a record saved twice replaces itself", 99, {}, {}, -1, 0, {1, 1}, true},
      {"a folder at a record's name", 0, {2}, {}, -1, 0, {1, 2, 3}, false},
      {"a link at a record's name", 0, {}, {2}, -1, 0, {1, 2, 3}, false},
      {"the sizes reach the limit exactly", 0, {}, {}, 2, 0, {1, 2, 3}, true},
      {"one byte past the size limit", 0, {}, {}, 2, 1, {1, 2, 3}, false},
      {"a record saved again counts its old size", 0, {}, {}, 1, 0, {1, 1}, true},
      {"a record saved again one byte past the limit", 0, {}, {}, 1, 1, {1, 1}, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that leftovers of one cannot count in the next.
    const fs::path here = dir / ("batch-" + std::to_string(++round));
    fs::create_directories(here);
    for (int i = 0; i < c.small_files; ++i) write_bytes(here / (id_of(1000 + i) + ".bin"), "x");
    for (int n : c.folders) fs::create_directory(here / (id_of(n) + ".bin"));
    for (int n : c.links) {
      // The target lies outside the tested folder, so its bytes and name do not enter the limits.
      write_bytes(dir / ("target-" + std::to_string(round)), "outside");
      fs::create_symlink(dir / ("target-" + std::to_string(round)), here / (id_of(n) + ".bin"));
    }
    if (c.bulk_records >= 0) {
      // Extending an empty file reaches the wanted size without writing megabytes of data.
      write_bytes(here / (id_of(5000) + ".bin"), "");
      fs::resize_file(here / (id_of(5000) + ".bin"),
                      DpapiRecoveryStore::MAX_DIRECTORY_BYTES - c.bulk_records * record_size + c.bulk_extra);
    }
    const std::vector<std::string> before = list_names(here);
    std::vector<RecoveryRecord> batch;
    for (int n : c.batch) batch.push_back(make_record(id_of(n)));

    DpapiRecoveryStore batch_store{here, protector};
    if (c.saved) {
      ASSERT_NO_THROW(batch_store.save_batch(batch));
      // The expected names are the union of the old ones and the batch. Duplicates have to go
      // because a batch may replace existing files or name the same record twice.
      std::vector<std::string> expected = before;
      for (int n : c.batch) expected.push_back(id_of(n) + ".bin");
      std::sort(expected.begin(), expected.end());
      expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
      EXPECT_EQ(list_names(here), expected);
      // The small files hold one byte, so a larger size proves that the record was really written
      // over them.
      for (int n : c.batch) EXPECT_GT(read_bytes(here / (id_of(n) + ".bin")).size(), 1u);
    } else {
      EXPECT_THROW(batch_store.save_batch(batch), RecoveryStorageError);
      // Records that would have fitted before the failing one must be gone as well.
      EXPECT_EQ(list_names(here), before);
    }
  }
}

// The callback receives the number of entries at each listing of the folder. One number for a
// batch of 100 means that the limits are tracked in memory between the records and not read again
// for each.
TEST_F(RecoveryStoreTest, ABatchListsTheFolderOnce) {
  std::vector<std::size_t> listings;
  DpapiRecoveryStore counted{folder, protector, [&](std::size_t entries) { listings.push_back(entries); }};
  std::vector<RecoveryRecord> batch;
  for (int i = 0; i < 100; ++i) batch.push_back(make_record(id_of(i)));
  counted.save_batch(batch);
  // The first batch finds no entries, and the folder did not even exist before it.
  EXPECT_EQ(listings, std::vector<std::size_t>{0});
  listings.clear();
  counted.save_batch(batch);  // all of them again, at the count limit
  EXPECT_EQ(listings, std::vector<std::size_t>{100});
  listings.clear();
  // A single save lists the folder once too.
  counted.save(make_record(id_of(5)));
  EXPECT_EQ(listings, std::vector<std::size_t>{100});
  EXPECT_EQ(counted.load_all(now).size(), 100u);
}

TEST_F(RecoveryStoreTest, LoadReadsTheFirstHundredByNameOldestFirst) {
  // Every third record is created at T0 and the others at T0 plus 200 - i seconds, so among those
  // a higher number means an older record: 1 gets 199 seconds and 98 gets 102. Name order and age
  // order therefore disagree, and the many equal times test the tie rule.
  for (int i = 0; i < 100; ++i) store.save(make_record(id_of(i), T0 + std::chrono::seconds(i % 3 == 0 ? 0 : 200 - i)));
  // The hundred-and-first arrives from outside: saves stop at a hundred.
  put_payload(id_of(100) + ".bin", v4_payload(id_of(100)));
  const std::string last = read_bytes(file_of(id_of(100)));
  const auto records = store.load_all(now);
  ASSERT_EQ(records.size(), 100u);
  // Oldest first; equal creation times keep their name order.
  for (std::size_t i = 1; i < records.size(); ++i) {
    ASSERT_LE(records[i - 1].created_at(), records[i].created_at());
    if (records[i - 1].created_at() == records[i].created_at()) {
      EXPECT_LT(records[i - 1].task_id(), records[i].task_id());
    }
  }
  for (const auto& record : records) EXPECT_NE(record.task_id(), id_of(100));
  // A file past the hundredth is skipped, not purged.
  EXPECT_EQ(read_bytes(file_of(id_of(100))), last);
}

TEST_F(RecoveryStoreTest, ExpiredRecordsArePurgedAndReported) {
  store.save(make_record(id_of(1), T0));
  store.save(make_record(id_of(2), T0 + std::chrono::hours(2)));
  // Exactly the expiry time of the first record. It already counts as expired then, while the
  // second has two more hours.
  const OffsetDateTime at_expiry = T0 + std::chrono::days(7);
  const auto records = store.load_all(at_expiry);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].task_id(), id_of(2));
  // The purged record is still handed out here, complete with its fields, although its file is
  // gone.
  EXPECT_EQ(store.expired_records(), std::vector<RecoveryRecord>{make_record(id_of(1), T0)});
  EXPECT_FALSE(fs::exists(file_of(id_of(1))));
  store.save(make_record(id_of(3), T0));  // saves leave the expired list alone
  EXPECT_EQ(store.expired_records().size(), 1u);
  // Each load starts the expired list afresh. At T0 nothing has expired, so the earlier entry
  // disappears.
  store.load_all(T0);
  EXPECT_TRUE(store.expired_records().empty());
  // Without a time, now is used: everything from 2025 has expired.
  EXPECT_TRUE(store.load_all().empty());
  // Records 2 and 3 are the ones still on disk.
  EXPECT_EQ(store.expired_records().size(), 2u);
}

TEST_F(RecoveryStoreTest, LinksAndFoldersNamedLikeRecords) {
  store.save(make_record(id_of(1)));
  const fs::path outside = dir / "outside.bin";
  // The link leads to a perfectly valid record, so a refusal can only be due to the link itself.
  fs::rename(file_of(id_of(1)), outside);
  const std::string outside_content = read_bytes(outside);
  fs::create_symlink(outside, file_of(id_of(1)));
  fs::create_directory(file_of(id_of(2)));

  // Saving and deleting both report an entry that is not a regular file instead of replacing or
  // removing it.
  EXPECT_THROW(store.save(make_record(id_of(1))), RecoveryStorageError);
  EXPECT_THROW(store.delete_record(id_of(1)), RecoveryStorageError);
  EXPECT_THROW(store.save(make_record(id_of(2))), RecoveryStorageError);
  EXPECT_THROW(store.delete_record(id_of(2)), RecoveryStorageError);
  // Clearing passes over links and folders without an error.
  store.clear();
  EXPECT_TRUE(fs::is_symlink(file_of(id_of(1))));
  EXPECT_TRUE(fs::is_directory(file_of(id_of(2))));

  // Loading goes further than clearing and removes the link, but it must not read the record
  // through it.
  EXPECT_TRUE(store.load_all(now).empty());
  EXPECT_FALSE(fs::is_symlink(file_of(id_of(1)))) << "the link itself is purged";
  EXPECT_EQ(read_bytes(outside), outside_content) << "never its target";
  EXPECT_TRUE(fs::is_directory(file_of(id_of(2)))) << "a real folder stays";
}

TEST_F(RecoveryStoreTest, MissingAndLinkedFolders) {
  // Loading, clearing and deleting accept a missing folder as empty and must not create it. Only
  // the save below does, together with its parents.
  EXPECT_TRUE(store.load_all(now).empty());
  EXPECT_TRUE(store.expired_records().empty());
  EXPECT_NO_THROW(store.clear());
  EXPECT_NO_THROW(store.delete_record(id_of(1)));
  EXPECT_FALSE(fs::exists(folder));
  store.save(make_record(id_of(1)));
  EXPECT_TRUE(fs::is_directory(folder));

  const fs::path real = dir / "real-recovery";
  fs::rename(folder, real);
  // The folder still leads to real records, but it is a link now. The store refuses to work
  // through it, and the listing below shows that nothing behind it was added or removed.
  fs::create_directory_symlink(real, folder);
  EXPECT_THROW(store.save(make_record(id_of(2))), RecoveryStorageError);
  EXPECT_THROW(store.load_all(now), RecoveryStorageError);
  // After a load that threw, the expired list is empty.
  EXPECT_TRUE(store.expired_records().empty());
  EXPECT_THROW(store.clear(), RecoveryStorageError);
  EXPECT_EQ(list_names(real), std::vector<std::string>{id_of(1) + ".bin"});

  // A link that leads nowhere is no folder: nothing to load or clear, but nothing is saved
  // through it either.
  fs::remove(folder);
  fs::create_directory_symlink(dir / "nowhere", folder);
  EXPECT_TRUE(store.load_all(now).empty());
  EXPECT_TRUE(store.expired_records().empty());
  EXPECT_NO_THROW(store.clear());
  EXPECT_THROW(store.save(make_record(id_of(2))), RecoveryStorageError);
  EXPECT_TRUE(fs::is_symlink(folder));
  // The refused save must not create the link's target.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  fs::remove(folder);
  // A regular file in the folder's place is an error for loading as well, unlike a missing folder
  // or a dangling link.
  write_bytes(folder, "a file");
  EXPECT_THROW(store.save(make_record(id_of(2))), RecoveryStorageError);
  EXPECT_THROW(store.load_all(now), RecoveryStorageError);
}

TEST_F(RecoveryStoreTest, DeleteAndClear) {
  store.save(make_record(id_of(1)));
  store.save(make_record(id_of(2)));
  // Other spellings of the same id, such as braces, no dashes, a leading space or the urn form,
  // are refused and not normalised.
  for (const std::string& bad : {"{" + id_of(1) + "}", std::string("0f8c1e2a3b4d4c5e8f90000000000001"), " " + id_of(1),
                                 std::string("urn:uuid:") + id_of(1), std::string("abc")}) {
    EXPECT_THROW(store.delete_record(bad), RecoveryStorageError) << bad;
  }
  store.save(make_record(id_of(3)));
  // Deleting a well-formed id that has no file is not an error.
  EXPECT_NO_THROW(store.delete_record(id_of(9)));
  store.delete_record(id_of(1));
  EXPECT_EQ(list_names(folder), (std::vector<std::string>{id_of(2) + ".bin", id_of(3) + ".bin"}));
  // Clearing removes only files with record names, so an unrelated file survives.
  write_bytes(folder / ".stray.tmp", "t");
  store.clear();
  EXPECT_EQ(list_names(folder), std::vector<std::string>{".stray.tmp"});
}

TEST_F(RecoveryStoreTest, FailedSaveKeepsThePreviousRecordAndNoTemporary) {
  store.save(make_record(id_of(1)));
  const std::string before = read_bytes(file_of(id_of(1)));
  {
    // The guard lives only in this scope, so it ends before the fixture removes its folder. Where
    // the file cannot be locked this way, the test is skipped.
    testing::ImmutableGuard guard(file_of(id_of(1)));
    if (!guard.active()) GTEST_SKIP() << "chattr +i is not available here";
    EXPECT_THROW(store.save(make_record(id_of(1), T0 + std::chrono::hours(1))), RecoveryStorageError);
  }
  EXPECT_EQ(read_bytes(file_of(id_of(1))), before);
  // The new content must not linger under another name after the failed replacement.
  EXPECT_EQ(list_names(folder), std::vector<std::string>{id_of(1) + ".bin"});
}

TEST_F(RecoveryStoreTest, ConcurrentSavesOfDifferentTasks) {
  std::vector<std::thread> threads;
  // The four threads share one store but use separate id ranges: 0 to 9, 100 to 109, 200 to 209
  // and 300 to 309. The 40 records stay well below the limit of 100.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        store.save(make_record(id_of(t * 100 + i)));
        // Records 0, 3, 6 and 9 of each thread are saved twice, so replacing runs alongside
        // adding.
        if (i % 3 == 0) store.save(make_record(id_of(t * 100 + i), T0 + std::chrono::seconds(1)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(store.load_all(now).size(), 40u);
  EXPECT_EQ(list_names(folder).size(), 40u) << "no temporary file is left";
}

TEST(RecoveryRecordPathTest, OnlyTheCanonicalFormInAnyCase) {
  // Upper case is accepted and lowered, so both spellings of an id lead to one file.
  EXPECT_EQ(detail::recovery_record_path("/r", "0F8C1E2A-3B4D-4C5E-8F90-A1B2C3D4E5F6"),
            fs::path("/r/0f8c1e2a-3b4d-4c5e-8f90-a1b2c3d4e5f6.bin"));
  // Braces, missing dashes, a leading space, a missing digit, a path step and a letter outside the
  // hexadecimal range. Because only the plain form passes, an id cannot lead out of the folder.
  for (const char* bad : {"{0f8c1e2a-3b4d-4c5e-8f90-a1b2c3d4e5f6}", "0f8c1e2a3b4d4c5e8f90a1b2c3d4e5f6",
                          " 0f8c1e2a-3b4d-4c5e-8f90-a1b2c3d4e5f6", "0f8c1e2a-3b4d-4c5e-8f90-a1b2c3d4e5f", "../x",
                          "0f8c1e2a-3b4d-4c5e-8f90-a1b2c3d4e5fg"}) {
    EXPECT_THROW(detail::recovery_record_path("/r", bad), RecoveryStorageError) << bad;
  }
}

// Saving fails loudly with the same error type as the real store, so a caller learns that nothing
// was kept. The other calls behave as on an empty store.
TEST(UnavailableRecoveryStoreTest, HoldsNothingRefusesSaves) {
  UnavailableRecoveryStore store;
  EXPECT_THROW(store.save(make_record(id_of(1))), RecoveryStorageError);
  EXPECT_TRUE(store.load_all().empty());
  EXPECT_TRUE(store.load_all(T0).empty());
  // The id is not checked here, whereas DpapiRecoveryStore throws for a malformed one.
  EXPECT_NO_THROW(store.delete_record("anything"));
  EXPECT_NO_THROW(store.clear());
  EXPECT_TRUE(store.expired_records().empty());
  std::ostringstream out;
  // Printing a store shows its type name only, neither paths nor records.
  out << store;
  EXPECT_EQ(out.str(), "UnavailableRecoveryStore(<redacted>)");
  StorageTempDir dir;
  DpapiRecoveryStore real(dir.path(), testing::make_file_key_protector(dir / "k", "e"));
  EXPECT_EQ(real.to_string(), "DpapiRecoveryStore(<redacted>)");
  EXPECT_EQ(RECOVERY_ENTROPY.size(), 29u);
  // The two values must differ, or data sealed for one purpose would open under the other.
  EXPECT_NE(RECOVERY_ENTROPY, ENTROPY);
}

}  // namespace
}  // namespace velko::storage
