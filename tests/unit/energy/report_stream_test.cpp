/*
 * These tests push text into a stream chunk by chunk with append() and take finished documents out
 * with next(), which has to be called until it returns nothing, since one chunk can finish
 * several. They pin down where a document starts and ends, that the memory held for it is bounded,
 * and that an overlong document loses its bytes but not its place in the sequence. What one call
 * leaves behind, such as a half-read end tag, decides what the next one yields.
 */
#include "energy/report_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary {
namespace {

// A document as cut, copied out of the stream (whose own bytes go with the next call).
struct Cut {
  std::string bytes;
  bool oversized = false;
};

// Drains the stream after each chunk, so whatever buffered() reports afterwards belongs to a
// document that has not ended yet.
std::vector<Cut> feed(energy::ReportStream& stream, const std::vector<std::string>& chunks) {
  std::vector<Cut> documents;
  for (const std::string& chunk : chunks) {
    stream.append(chunk);
    while (std::optional<energy::ReportStream::Document> document = stream.next()) {
      documents.push_back({std::string(document->text()), document->oversized});
    }
  }
  return documents;
}

TEST(ReportStream, CutsDocumentsAndDropsBytesBeforeTheirFirstAngle) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> documents;
    // Bytes still buffered once the last chunk is drained. The unfinished "<plist>par" leaves 7 +
    // 3 = 10; text without an angle bracket leaves 0, because it can never become part of a
    // document.
    std::size_t leftOver;
  };
  // Built by count, because a std::string made from the literal "\0" would stop at the NUL and be
  // empty.
  const std::string nul(1, '\0');
  const Case cases[] = {
      {{"<plist>a</plist>" + nul + "<plist>b</plist>" + nul}, {"<plist>a</plist>", "<plist>b</plist>"}, 0},
      {{"<plist>a", "b</pl", "ist>"}, {"<plist>ab</plist>"}, 0},
      {{"<plist>a</", "plist>"}, {"<plist>a</plist>"}, 0},
      {{"junk\n" + nul + "more", "<p>x</plist>"}, {"<p>x</plist>"}, 0},
      {{"</plist></plist>"}, {"</plist>", "</plist>"}, 0},
      {{"<plist>a</plist>" + nul + "<plist>par"}, {"<plist>a</plist>"}, 10},
      {{"no angle at all"}, {}, 0},
  };
  for (const Case& c : cases) {
    energy::ReportStream stream;
    const std::vector<Cut> documents = feed(stream, c.chunks);
    ASSERT_EQ(documents.size(), c.documents.size()) << c.chunks.front();
    for (std::size_t i = 0; i < documents.size(); ++i) {
      EXPECT_EQ(documents[i].bytes, c.documents[i]);
      EXPECT_FALSE(documents[i].oversized);
    }
    EXPECT_EQ(stream.buffered(), c.leftOver) << c.chunks.front();
  }
}

TEST(ReportStream, DropsAnOversizedDocumentButStillReportsItsEnd) {
  energy::ReportStream stream;
  const std::string chunk(1024 * 1024, 'x');
  std::vector<std::string> chunks = {"<plist><string>"};
  // The <= sends one chunk more than would fill the bound, so the document is too long even
  // without its opening tags.
  for (std::size_t sent = 0; sent <= energy::ReportStream::maxDocumentBytes; sent += chunk.size())
    chunks.push_back(chunk);
  std::size_t largest = 0;
  for (const std::string& piece : chunks) {
    stream.append(piece);
    // Passing the bound is not reported when it happens. The document is reported once, when its
    // end tag arrives.
    EXPECT_FALSE(stream.next().has_value());
    largest = std::max(largest, stream.buffered());
  }
  // The size is read after each whole chunk, so it may pass the bound by at most the chunk that
  // crossed it.
  EXPECT_LE(largest, energy::ReportStream::maxDocumentBytes + chunk.size());
  // "</plist>" is 8 bytes long, so at most 7 need keeping in case they begin an end tag split
  // between chunks.
  EXPECT_LT(stream.buffered(), 8u);

  // Its end split over two chunks, and a good document right behind it.
  const std::vector<Cut> documents = feed(stream, {"</string></pl", "ist><plist>ok</plist>"});
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_TRUE(documents[0].oversized);
  EXPECT_TRUE(documents[0].bytes.empty());
  EXPECT_FALSE(documents[1].oversized);
  EXPECT_EQ(documents[1].bytes, "<plist>ok</plist>");
}

TEST(ReportStream, KeepsADocumentExactlyAtTheBound) {
  energy::ReportStream stream;
  const std::string head = "<plist><string>";
  const std::string tail = "</string></plist>";
  // Head and tail take 15 + 17 = 32 bytes, and the body fills the rest up to exactly the bound.
  const std::string body(energy::ReportStream::maxDocumentBytes - head.size() - tail.size(), 'y');
  // The 11 bytes of junk must not count towards the document's size, or it would be judged too
  // long.
  std::vector<std::string> chunks = {"junk before", head};
  for (std::size_t at = 0; at < body.size(); at += 1 << 20) chunks.push_back(body.substr(at, 1 << 20));
  chunks.push_back(tail);
  const std::vector<Cut> documents = feed(stream, chunks);
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_FALSE(documents[0].oversized);
  EXPECT_EQ(documents[0].bytes.size(), energy::ReportStream::maxDocumentBytes);
}

// Room grown for one large document must not stay with the stream: an endless document
// from the child would otherwise keep the daemon's memory at the bound for good.
TEST(ReportStream, GivesBackTheRoomOfALargeOrOverlongDocument) {
  const std::string chunk(1 << 20, 'x');
  struct Case {
    const char* what;
    std::size_t bodyBytes;
    std::size_t documentsCut;
  };
  const Case cases[] = {
      {"a large document that is read", energy::ReportStream::maxDocumentBytes / 2, 1},
      {"an overlong document, before its end", energy::ReportStream::maxDocumentBytes + chunk.size(), 0},
  };
  for (const Case& c : cases) {
    energy::ReportStream stream;
    std::vector<std::string> chunks = {"<plist><string>"};
    for (std::size_t sent = 0; sent < c.bodyBytes; sent += chunk.size()) chunks.push_back(chunk);
    // The overlong document is left open, so its room has to be given back while it is still
    // arriving and not only at its end.
    if (c.documentsCut != 0) chunks.push_back("</string></plist>");
    EXPECT_EQ(feed(stream, chunks).size(), c.documentsCut) << c.what;
    EXPECT_LE(stream.reserved(), energy::ReportStream::keptRoom) << c.what;
  }
}

TEST(ReportStream, ClearForgetsPartialAndOversizedState) {
  energy::ReportStream stream;
  // With its opening tag this is 7 bytes over the bound and has no end, so clear() is called in
  // the middle of an overlong document.
  stream.append("<plist>" + std::string(energy::ReportStream::maxDocumentBytes, 'z'));
  EXPECT_FALSE(stream.next());
  stream.clear();
  EXPECT_EQ(stream.buffered(), 0u);
  const std::vector<Cut> documents = feed(stream, {"<plist>fresh</plist>"});
  ASSERT_EQ(documents.size(), 1u);
  // Had the overlong state outlived clear(), this document would be taken for the end of the old
  // one.
  EXPECT_FALSE(documents[0].oversized);
}

}  // namespace
}  // namespace tessary
