// The downloads of the transfer client: get_file and get_stream_file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vclient/net/connectionManager.hpp"
#include "vclient/net/netFixture.hpp"

namespace vclient::testing {
namespace {

using ::testing::HasSubstr;

// Makes n repeatable bytes, so a test can rebuild the expected content from the size alone. The i
// / 977 term shifts the pattern by one every 977 bytes: byte 977 is (30287 + 1) & 0xff = 80, where
// i * 31 alone would give 79. The sequence therefore repeats after 256 * 977 = 250112 bytes
// instead of 256, which makes a lost, doubled or moved piece easier to notice.
std::string catalogue_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 977) & 0xff);
  return s;
}

class GetFile : public NetTest {
 protected:
  std::string target() const { return (dir / "backup1.db").string(); }
  // Temporary download files left in the folder.
  int temporaries() const {
    int n = 0;
    // Looks at the folder's direct entries only, and adds each name match as 0 or 1.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      n += e.path().filename().string().find(".download-") != std::string::npos;
    return n;
  }
};

// The second round downloads over the file of the first, so the zlib body also has to replace an
// existing target. The call is the same for both formats; nothing in it says which one the server
// sends.
TEST_F(GetFile, GzipAndZlibBodiesInflateIntoTheFile) {
  const std::string plain = catalogue_bytes(3 << 20);
  for (const bool gzip : {true, false}) {
    SCOPED_TRACE(gzip ? "gzip" : "zlib");
    server.enqueue(gzip ? Reply::gzip(plain) : Reply::zlib(plain));
    client->get_file("/dbm", target(), Value{{"vkey", "k"}, {"light", 0}});
    EXPECT_EQ(read_file(target()), plain);
  }
  EXPECT_EQ(server.requests().at(0).target, "/dbm?vkey=k&light=0");
  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(temporaries(), 0);
}

TEST_F(GetFile, EmptyQueryAddsNoQuestionMarkAndFaultHeaderHasABlank) {
  // The list is static and so shared by all clients; the fixture's destructor empties it again,
  // which keeps the header out of later tests.
  ConnectionManager::set_failures_list({true});
  server.enqueue(Reply::gzip("x"));
  client->get_file("/dbm", target(), Value::object());
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.target, "/dbm");
  // The match is on the whole header line, blank included. get_file sends the value 1 here, while
  // get_stream_file sends True for the same list.
  EXPECT_THAT(r.raw_headers, ::testing::Contains("vserver-bug-active: 1"));
  EXPECT_EQ(r.method, "GET");
}

TEST_F(GetFile, BytesAfterTheCompressedStreamAreIgnored) {
  Reply r = Reply::gzip("catalogue");
  r.body += "trailing garbage";
  server.enqueue(r);
  client->get_file("/dbm", target(), nullptr);
  EXPECT_EQ(read_file(target()), "catalogue");
}

// Each row gives one kind of bad answer to all attempts of a download, then expects the last error
// to be raised with the target untouched. The two halved bodies differ in where they break:
// cut_body_at ends the connection early, while the resized body is delivered in full and only the
// gzip stream inside it is incomplete.
TEST_F(GetFile, FailedDownloadsLeaveTheExistingFileByteIdentical) {
  const std::string old = "old catalogue \x01\x02";
  Reply truncated = Reply::gzip(catalogue_bytes(200000));
  truncated.cut_body_at = truncated.body.size() / 2;
  Reply short_stream = Reply::gzip(catalogue_bytes(200000));
  short_stream.body.resize(short_stream.body.size() / 2);  // complete answer, stream not ended
  struct Row {
    const char* name;
    Reply reply;
    const char* error;
  };
  const Row rows[] = {
      {"NotFound", Reply::gzip("x", 404), ": 404"},
      {"ServerError", Reply::status_only(500), ": 500"},
      {"Created", Reply::gzip("x", 201), ": 201"},
      {"ConnectionCutShort", truncated, "(18, "},
      {"StreamNotEnded", short_stream, "did not inflate completely"},
      {"NotCompressed", Reply::text("plain text"), "did not inflate completely"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dir.write("backup1.db", old);
    // A default reply rather than a queued one, because it has to answer the retries as well as
    // the first attempt.
    server.set_default(row.reply);
    server.clear_requests();
    // One client serves all rows and its sleep hook only appends to waits, so without this the
    // count below would grow from row to row.
    waits.clear();
    try {
      client->get_file("/dbm", target(), nullptr);
      FAIL() << "succeeded";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(row.error));
    }
    // One first attempt and ten retries, with a wait before each retry: 11 requests, 10 waits.
    EXPECT_EQ(server.request_count(), 11u);
    EXPECT_EQ(waits.size(), 10u);
    EXPECT_EQ(read_file(target()), old);
    EXPECT_EQ(temporaries(), 0);
  }
}

// The first attempt gets 100 bytes that are no compressed stream, the second a good body. The log
// must show the inflate error first and the attempt's own error last; the successful retry adds no
// line after it.
TEST_F(GetFile, BadChunksAreLoggedAsUnzipErrors) {
  LogCapture log;
  server.enqueue(Reply::text(std::string(100, 'p')));
  server.enqueue(Reply::gzip("good"));
  client->get_file("/dbm", target(), nullptr);
  EXPECT_EQ(read_file(target()), "good");
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR ConnectionManager: Error unzipping "));
  EXPECT_THAT(lines.back(), HasSubstr("get_file request error: "));
}

// The body of an answer that fails (a status other than 200) is inflated as any other, so
// that a body that does not inflate is logged before the attempt's error.
TEST_F(GetFile, BadChunksOfAFailedAnswerAreLoggedAsUnzipErrorsToo) {
  LogCapture log;
  server.enqueue(Reply::text("<html>internal error</html>", 500));
  server.enqueue(Reply::gzip("good"));
  client->get_file("/dbm", target(), nullptr);
  EXPECT_EQ(read_file(target()), "good");
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR ConnectionManager: Error unzipping "));
  EXPECT_THAT(lines.back(), HasSubstr("get_file request error: "));
  EXPECT_EQ(temporaries(), 0);
}

// A third of the compressed body arrives before the cut, so the first attempt may already have
// inflated some content. The retry has to discard it: content appended after that prefix would not
// equal plain.
TEST_F(GetFile, RetryAfterCutShortRewritesFromTheStart) {
  const std::string plain = catalogue_bytes(500000);
  Reply cut = Reply::gzip(plain);
  cut.cut_body_at = cut.body.size() / 3;
  server.enqueue(cut);
  server.enqueue(Reply::gzip(plain));
  client->get_file("/dbm", target(), nullptr);
  EXPECT_EQ(read_file(target()), plain);
  // Exactly one retry took place, and the first wait is of 0 seconds.
  EXPECT_EQ(waits, std::vector<int>{0});
}

// The folder is found missing before anything is sent, so no request reaches the server and no
// retry is spent on it. The default reply is there so that a request, if made, would be answered
// and counted.
TEST_F(GetFile, MissingFolderIsAnIoError) {
  server.set_default(Reply::gzip("x"));
  EXPECT_THROW(client->get_file("/dbm", (dir / "no" / "such" / "x.db").string(), nullptr), IOError);
  EXPECT_EQ(server.request_count(), 0u);
}

// The size a gzip body's trailer announces is the server's word: a body whose last bytes
// announce a wrong size (bytes after the member, a trailer changed) is still inflated
// exactly, or refused as before, never trusted with memory.
TEST_F(GetFile, SizeAnnouncedByTheLastBytesIsOnlyAHint) {
  const std::string plain = catalogue_bytes(300000);
  const std::string gz = gzip_compress(plain);
  // Gives a number as four bytes, lowest first, the order in which a gzip trailer stores the
  // content's size. For example 300001 is 0x000493E1 and becomes E1 93 04 00.
  const auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
  };
  struct Row {
    const char* name;
    std::string body;
    bool inflates;
  };
  // Two groups of altered bodies. Bytes appended after gz leave the member whole, so it must
  // inflate, although the last four bytes of the body now announce another size. Replacing the
  // last four bytes of gz changes the member's own trailer, which no longer agrees with the 300000
  // bytes inflated, so the download must fail.
  const Row rows[] = {
      {"TrailerTrue", gz, true},
      {"EmptyContent", gzip_compress(""), true},
      {"AfterTheMemberAHugeSize", gz + le32(0xFFFFFFFFu), true},
      {"AfterTheMemberATinySize", gz + le32(10), true},
      {"AfterTheMemberALargerSize", gz + le32(static_cast<std::uint32_t>(plain.size() + 4096)), true},
      {"TrailerSizeTooSmall", gz.substr(0, gz.size() - 4) + le32(10), false},
      {"TrailerSizeTooLarge", gz.substr(0, gz.size() - 4) + le32(static_cast<std::uint32_t>(plain.size() + 1)), false},
      {"TrailerSizeHuge", gz.substr(0, gz.size() - 4) + le32(0xFFFFFFFFu), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string old = "old catalogue";
    dir.write("backup1.db", old);
    Reply reply;
    // The body is set directly because it is compressed already; Reply::gzip would compress it a
    // second time.
    reply.body = row.body;
    server.set_default(reply);
    server.clear_requests();
    if (row.inflates) {
      client->get_file("/dbm", target(), nullptr);
      // The std::string makes this a comparison of text; two const char* would be compared by
      // address.
      EXPECT_EQ(read_file(target()), row.name == std::string("EmptyContent") ? "" : plain);
      EXPECT_EQ(server.request_count(), 1u);
    } else {
      try {
        client->get_file("/dbm", target(), nullptr);
        FAIL() << "succeeded";
      } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("did not inflate completely"));
      }
      EXPECT_EQ(read_file(target()), old);
    }
    EXPECT_EQ(temporaries(), 0);
  }
}

// The check runs once the whole content is there but before the target changes, so throwing from
// it keeps the old file. Its error ends the download at once, unlike a bad answer, which is
// attempted again.
TEST_F(GetFile, CheckSeesTheContentBeforeItReplacesTheTargetAndARefusalIsNotRetried) {
  const std::string plain = catalogue_bytes(200000);
  server.set_default(Reply::gzip(plain));
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "accepted");
    dir.write("backup1.db", "old");
    server.clear_requests();
    FileDownloadOptions options;
    std::string seen;
    options.check = [&](const DownloadedBody& body) {
      // ASSERT_TRUE returns from the lambda only, not from the test, and needs the lambda to
      // return void.
      ASSERT_TRUE(body.content.has_value());
      // Copied, because content is a view and the comparison happens after get_file has returned.
      seen = std::string(*body.content);
      EXPECT_EQ(read_file(target()), "old");
      if (refuse) throw Error("refused by the check");
    };
    if (refuse) {
      EXPECT_THROW(client->get_file("/dbm", target(), nullptr, options), Error);
    } else {
      client->get_file("/dbm", target(), nullptr, options);
    }
    EXPECT_EQ(seen, plain);
    EXPECT_EQ(read_file(target()), refuse ? "old" : plain);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(temporaries(), 0);
  }
}

// A target left in place changes nothing, so the content is not checked either; any other
// content is checked before it replaces the target.
TEST_F(GetFile, TargetAlreadyHoldingTheBytesIsLeftInPlaceUncheckedOnlyWhenAskedAndExactlyTheSame) {
  const std::string plain = catalogue_bytes(200000);
  server.set_default(Reply::gzip(plain));
  // before and mode describe the target ahead of the download; kept tells whether that same file
  // must still be there afterwards. It holds in one row only: same bytes, mode 0600 and
  // keep_identical set.
  struct Row {
    const char* name;
    std::string before;
    mode_t mode;
    bool keep_identical;
    bool kept;
  };
  const Row rows[] = {
      {"SameBytes", plain, 0600, true, true},
      {"SameBytesNotAsked", plain, 0600, false, false},
      {"SameBytesOtherMode", plain, 0644, true, false},
      {"OneByteDiffers", plain.substr(0, plain.size() - 1) + "!", 0600, true, false},
      {"Longer", plain + "x", 0600, true, false},
      {"Shorter", plain.substr(0, plain.size() - 1), 0600, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts without a file, so neither the inode nor the mode of the previous row's
    // target carries over.
    std::filesystem::remove(target());
    dir.write("backup1.db", row.before);
    // Set explicitly, since the mode a new file gets depends on the process's umask.
    ASSERT_EQ(::chmod(target().c_str(), row.mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(target().c_str(), &before), 0);
    FileDownloadOptions options;
    options.keep_identical = row.keep_identical;
    int checks = 0;
    options.check = [&](const DownloadedBody& body) {
      ++checks;
      EXPECT_EQ(body.content, std::optional<std::string_view>(plain));
    };
    client->get_file("/dbm", target(), nullptr, options);
    struct stat after {};
    ASSERT_EQ(::stat(target().c_str(), &after), 0);
    EXPECT_EQ(read_file(target()), plain);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    // The bytes are equal in either case, so the inode number is what tells a target left in place
    // from one replaced by a new file.
    EXPECT_EQ(after.st_ino == before.st_ino, row.kept);
    EXPECT_EQ(checks, row.kept ? 0 : 1);
    EXPECT_EQ(temporaries(), 0);
  }
}

// The content's memory is made ahead from the size of the target it replaces: a content
// much larger, a little larger or smaller than that, a target that is a folder's entry of
// another kind, and no target at all, all give exactly the downloaded bytes.
TEST_F(GetFile, ContentOfAnySizeAgainstTheTargetItReplacesArrivesWhole) {
  struct Row {
    const char* name;
    std::size_t before;  // bytes of the target before; 0: none
    std::size_t after;
  };
  // The sizes lie on both sides of the old target's. SlightlyLarger, for instance, downloads
  // 2101249 bytes over 2097152, which is 4096 + 1 more, and Empty has to leave a file of 0 bytes
  // where 4096 were.
  const Row rows[] = {
      {"MuchLarger", 1000, 3u << 20},   {"LargerByAFewPercent", 2u << 20, (2u << 20) + (1u << 16) + (1u << 20)},
      {"SlightlyLarger", 2u << 20, (2u << 20) + 4097}, {"Smaller", 3u << 20, 5000},
      {"Empty", 4096, 0},               {"NoTarget", 0, 70000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Removing a path that does not exist only returns false, so this also works in the first
    // round.
    std::filesystem::remove(target());
    if (row.before) dir.write("backup1.db", catalogue_bytes(row.before));
    const std::string plain = catalogue_bytes(row.after);
    server.enqueue(Reply::gzip(plain));
    client->get_file("/dbm", target(), nullptr);
    EXPECT_EQ(read_file(target()), plain);
    EXPECT_EQ(temporaries(), 0);
  }
}

// A target that shares its file with another name (a hard link) is not what a download
// leaves: the bytes kept under the target would stay the other name's, and every later
// write to either would change both.
TEST_F(GetFile, IdenticalTargetWithAHardLinkIsReplacedByAFileOfItsOwn) {
  const std::string plain = catalogue_bytes(200000);
  server.set_default(Reply::gzip(plain));
  dir.write("backup1.db", plain);
  // With equal bytes and mode 0600 the second name is the only thing left that can keep the target
  // from being left in place.
  ASSERT_EQ(::chmod(target().c_str(), 0600), 0);
  const std::string other = (dir / "elsewhere.db").string();
  ASSERT_EQ(::link(target().c_str(), other.c_str()), 0);
  FileDownloadOptions options;
  options.keep_identical = true;
  client->get_file("/dbm", target(), nullptr, options);
  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  // A link count of 1 shows that the target is now a file of its own; the old one lives on under
  // the other name.
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(read_file(target()), plain);
  EXPECT_EQ(read_file(other), plain);
  EXPECT_EQ(temporaries(), 0);
}

// ---- get_stream_file ---------------------------------------------------------------------

class StreamFile : public NetTest {};

// The body is 65536 * 512 = 33554432 bytes, yet the stream may never have held more than 2 MiB of
// it. The data must thus be handed over while it arrives, not collected first.
TEST_F(StreamFile, LargeBodyArrivesInPiecesWithBoundedMemory) {
  Reply big;
  big.headers = {{"Content-Type", "application/x-gzip"}};
  big.body = catalogue_bytes(1 << 16);
  big.body_repeat = 512;  // 32 MiB
  server.enqueue(big);
  auto stream = client->get_stream_file("/tarmrestore", Value{{"fid", 4}});
  EXPECT_EQ(stream->status(), 200);
  uint64_t total = 0;
  bool same = true;
  for (std::string piece = stream->read(100000); !piece.empty(); piece = stream->read(100000)) {
    // Compares every 4099th byte of a piece to keep the test quick. total + i is the position in
    // the whole body, and the remainder maps it back into the repeated 64 KiB block.
    for (size_t i = 0; i < piece.size() && same; i += 4099)
      same = piece[i] == big.body[(total + i) % big.body.size()];
    total += piece.size();
  }
  EXPECT_TRUE(same);
  EXPECT_EQ(total, 32u << 20);
  EXPECT_LE(stream->max_buffered(), 2u << 20);
  EXPECT_EQ(server.requests().at(0).target, "/tarmrestore?fid=4");
}

TEST_F(StreamFile, ReadFillsTheAskedSizeUntilTheEndOfTheBody) {
  // A 5 MiB body, more than the stream holds in memory at once: reads of any size get
  // exactly that size, fewer only at the end.
  Reply big = Reply::text(catalogue_bytes(1 << 16));
  big.body_repeat = 80;
  const uint64_t total = big.body.size() * big.body_repeat;
  struct Row {
    const char* name;
    size_t size;
  };
  const Row rows[] = {{"OneByte", 1}, {"Small", 1000}, {"LargerThanAChunk", 300000},
                      {"LargerThanTheMemoryBound", 3 << 20}, {"LargerThanTheBody", 6 << 20}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.enqueue(big);
    auto stream = client->get_stream_file("/tarmrestore", nullptr);
    // Enough reads to reach the end, the last one short. With 1000 bytes and a body of 5242880
    // that makes 5243 reads, the last of 880 bytes; with 6 MiB it is a single read of the whole
    // body.
    const uint64_t reads = row.size == 1 ? 2000 : total / row.size + 1;  // one byte: a prefix only
    uint64_t got = 0;
    bool same = true;
    for (uint64_t i = 0; i < reads; ++i) {
      const std::string piece = stream->read(row.size);
      ASSERT_EQ(piece.size(), std::min<uint64_t>(row.size, total - got)) << "read " << i;
      for (size_t j = 0; j < piece.size() && same; j += 997)
        same = piece[j] == big.body[(got + j) % big.body.size()];
      got += piece.size();
    }
    EXPECT_TRUE(same);
    if (row.size > 1) {
      EXPECT_EQ(stream->read(row.size), "");
    }
  }
}

// Each stream is a temporary that is destroyed at the end of its statement, so the next request
// finds the connection either free again or given up. A body read until the empty string leaves it
// reusable; one dropped after 10 bytes of 4 MiB does not.
TEST_F(StreamFile, StreamsReadToTheEndReuseOneConnectionAndADroppedOneIsNotReused) {
  const auto read_all_of = [](ResponseStream& stream) {
    std::string all;
    for (std::string piece = stream.read(4096); !piece.empty(); piece = stream.read(4096)) all += piece;
    return all;
  };
  Reply big = Reply::text(catalogue_bytes(1 << 16));
  big.body_repeat = 64;  // 4 MiB: more than the stream holds, so dropping it leaves bytes unread
  server.enqueue(Reply::text("first"));
  server.enqueue(Reply::text("second"));
  server.enqueue(big);
  server.enqueue(Reply::text("after the dropped one"));
  EXPECT_EQ(read_all_of(*client->get_stream_file("/tarmrestore", nullptr)), "first");
  EXPECT_EQ(read_all_of(*client->get_stream_file("/tarmrestore", nullptr)), "second");
  EXPECT_EQ(client->get_stream_file("/tarmrestore", nullptr)->read(10), big.body.substr(0, 10));
  EXPECT_EQ(read_all_of(*client->get_stream_file("/tarmrestore", nullptr)), "after the dropped one");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].connection, requests[0].connection);
  EXPECT_EQ(requests[2].connection, requests[0].connection);
  EXPECT_NE(requests[3].connection, requests[2].connection);
}

TEST_F(StreamFile, FaultHeaderIsTrueAndEmptyQueryAddsNothing) {
  ConnectionManager::set_failures_list({true});
  server.enqueue(Reply::text("abc"));
  auto stream = client->get_stream_file("/tarmrestore", Value::object());
  EXPECT_EQ(stream->read(10), "abc");
  EXPECT_EQ(stream->read(10), "");
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.target, "/tarmrestore");
  EXPECT_THAT(r.raw_headers, ::testing::Contains("vserver-bug-active: True"));
}

// Requests 0 and 1 get the 404s, request 2 the redirect and request 3 the body. Only the 404s cost
// a wait, since the redirect is followed within the same attempt.
TEST_F(StreamFile, StatusOutsideTwoHundredsIsRetriedThenRaised) {
  server.enqueue(Reply::status_only(404), 2);
  server.enqueue(Reply::redirect("/elsewhere"));
  server.enqueue(Reply::text("body"));
  auto stream = client->get_stream_file("/tarmrestore", nullptr);
  EXPECT_EQ(stream->read(100), "body");
  EXPECT_EQ(waits, (std::vector<int>{0, 0}));
  EXPECT_EQ(server.requests().at(3).target, "/elsewhere");

  // The queue is used up by now, so each attempt of the second call gets a 500 until the client
  // gives up.
  server.set_default(Reply::status_only(500));
  EXPECT_THROW((void)client->get_stream_file("/tarmrestore", nullptr), ServerApiException);
}

// Needs a client of its own, as the low speed options are set when it is made: below 1000 bytes a
// second for 1 second ends the transfer.
TEST_F(StreamFile, StalledBodyEndsWithATimeOutForTheReader) {
  ConnectionManager::Options options;
  options.retry.sleep = [](int) {};
  options.stream_low_speed_time = 1;
  options.stream_low_speed_limit = 1000;
  ConnectionManager quick(*config, options);
  Reply stall = Reply::text(std::string(5000, 's'));
  stall.stall_body_at = 100;
  server.enqueue(stall);
  auto stream = quick.get_stream_file("/tarmrestore", nullptr);
  // Asks for exactly the 100 bytes sent before the stall, so this read is filled without waiting;
  // the next one meets the time-out.
  EXPECT_EQ(stream->read(100), std::string(100, 's'));
  EXPECT_THROW((void)stream->read(100), TransferError);
  server.release_stalls();
}

TEST_F(StreamFile, CutShortBodyIsAnErrorForTheReader) {
  Reply cut = Reply::text(std::string(5000, 'c'));
  cut.cut_body_at = 10;
  server.enqueue(cut);
  auto stream = client->get_stream_file("/tarmrestore", nullptr);
  // The bytes that arrived are handed out first, and the error comes with the next read. A short
  // piece is therefore no proof of a complete body; only an empty one is.
  EXPECT_EQ(stream->read(100), std::string(10, 'c'));
  EXPECT_THROW((void)stream->read(100), TransferError);
  EXPECT_EQ(server.request_count(), 1u);  // reading is not retried
}

// A redirect to a path on the same server is followed, but one that names another host raises its
// own error type.
TEST_F(StreamFile, OffHostRedirectIsRefused) {
  server.set_default(Reply::redirect("https://elsewhere.example/x"));
  EXPECT_THROW((void)client->get_stream_file("/tarmrestore", nullptr), RedirectRefused);
}

}  // namespace
}  // namespace vclient::testing
