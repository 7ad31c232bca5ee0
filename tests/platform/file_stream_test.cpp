// File and memory streams: buffering, positions, share locks and error texts.

#include "platform/file_stream.h"
#include "support/temp_files.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

using namespace platform;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using testsupport::TempDir;

// Returns everything from the current position to the end by calling Read until it returns 0, so a
// Read that throws ends the helper with that exception.
std::string ReadAll(TStream& s) {
    std::string out;
    char buf[7]; // odd size so reads straddle the stream's buffer
    // A read of 0 bytes is the only end condition, so a stream that returned 0 early would give a
    // short string rather than fail here.
    while (std::size_t n = s.Read(buf, sizeof buf))
        out.append(buf, n);
    return out;
}

// The share-lock table below shows fmShareDenyNone opening even under another descriptor's
// exclusive lock, so this helper reads the file whatever locks are held on it.
std::string FileBytes(const std::string& name) {
    auto s = TBufferedFileStream::OpenRead(name, fmShareDenyNone);
    return ReadAll(*s);
}

// The stream is destroyed at the end of this function, which is what writes the buffered bytes out
// (see the first test), so the file is complete once this returns.
void WriteFile(const std::string& name, const std::string& bytes) {
    auto s = TBufferedFileStream::Create(name);
    s->Write(bytes.data(), bytes.size());
}

// Letters a to z repeat, so a byte out of place shows as a wrong letter: position 27 holds 'b'
// since 27 % 26 = 1.
std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

TEST(BufferedFileStream, WritesAreBufferedUntilFlushOrDestruction) {
    TempDir dir;
    const std::string name = dir.File("out.txt");
    {
        // With a 64-byte buffer the first 6 bytes stay in memory: the file is still empty while
        // Position and Size already count them.
        auto s = TBufferedFileStream::Create(name, 64);
        s->Write("hello ", 6);
        EXPECT_EQ(std::filesystem::file_size(name), 0u);
        EXPECT_EQ(s->Position(), 6);
        EXPECT_EQ(s->Size(), 6);
        // Leaving the scope destroys the stream, and only then does "hello world" reach the file.
        s->Write("world", 5);
    }
    EXPECT_EQ(FileBytes(name), "hello world");
}

TEST(BufferedFileStream, CreateTruncatesAnExistingFile) {
    TempDir dir;
    const std::string name = dir.File("out.txt");
    WriteFile(name, "a long old content");
    // Create must truncate; otherwise "new" would overwrite only the first three old bytes and the
    // rest of the old content would remain after it.
    WriteFile(name, "new");
    EXPECT_EQ(FileBytes(name), "new");
}

TEST(BufferedFileStream, ReadsAcrossBufferBoundariesAndLargeReads) {
    TempDir dir;
    const std::string name = dir.File("in.bin");
    const std::string data = Pattern(10000);
    WriteFile(name, data);
    {
        // A 16-byte buffer read in 7-byte pieces makes reads straddle its edges, for example the
        // third read covers bytes 14 to 20 across the boundary at 16.
        auto s = TBufferedFileStream::OpenRead(name, fmShareDenyWrite, 16);
        EXPECT_EQ(ReadAll(*s), data);
        EXPECT_EQ(s->Size(), 10000);
    }
    auto s = TBufferedFileStream::OpenRead(name, fmShareDenyWrite, 16);
    std::string head(3, '\0');
    ASSERT_EQ(s->Read(head.data(), 3), 3u);
    std::string big(5000, '\0');
    // A 5000-byte request is far larger than the 16-byte buffer and must still be filled in full,
    // leaving Position at 3 + 5000 = 5003.
    ASSERT_EQ(s->Read(big.data(), big.size()), big.size());
    EXPECT_EQ(head + big, data.substr(0, 5003));
    EXPECT_EQ(s->Position(), 5003);
}

TEST(BufferedFileStream, SeekKeepsTheLogicalPositionInBothDirections) {
    TempDir dir;
    const std::string name = dir.File("in.bin");
    const std::string data = Pattern(100);
    WriteFile(name, data);
    // After reading one byte the buffer may hold more of the file, so Seek from Current must count
    // from the logical position 1, giving 1 + 10 = 11.
    auto s = TBufferedFileStream::OpenRead(name, fmShareCompat, 32);
    char c;
    ASSERT_EQ(s->Read(&c, 1), 1u);
    EXPECT_EQ(s->Seek(10, SeekOrigin::Current), 11);
    ASSERT_EQ(s->Read(&c, 1), 1u);
    EXPECT_EQ(c, data[11]);
    // From the end of the 100-byte file, -3 gives 97, leaving the last three letters to read.
    EXPECT_EQ(s->Seek(-3, SeekOrigin::End), 97);
    EXPECT_EQ(ReadAll(*s), data.substr(97));
    // Seeking back to 0 after reading to the end must discard what was buffered so the whole file
    // reads again.
    EXPECT_EQ(s->Seek(0, SeekOrigin::Begin), 0);
    EXPECT_EQ(ReadAll(*s), data);
}

TEST(BufferedFileStream, OpenErrorsNameTheFileAndClass) {
    TempDir dir;
    const std::string missing = dir.File("missing.txt");
    try {
        TBufferedFileStream::OpenRead(missing, fmShareDenyWrite);
        FAIL() << "no exception";
    } catch (const EFileStreamError& e) {
        EXPECT_EQ(e.ClassName(), "EFOpenError");
        // The message begins with the quoted path and then carries the system's error text,
        // checked for the missing-file case.
        EXPECT_THAT(e.Message(), StartsWith("Cannot open file \"" + missing + "\". "));
        EXPECT_THAT(e.Message(), HasSubstr("No such file"));
    }
    // The parent folders do not exist, so creation fails and must be reported as EFCreateError
    // rather than EFOpenError.
    const std::string bad = dir.File("no/such/dir/x.txt");
    try {
        TBufferedFileStream::Create(bad);
        FAIL() << "no exception";
    } catch (const EFileStreamError& e) {
        EXPECT_EQ(e.ClassName(), "EFCreateError");
        EXPECT_THAT(e.Message(), StartsWith("Cannot create file \"" + bad + "\". "));
    }
}

// Another open file description holding a lock stands for another process.
struct LockCase {
    // The flock operation another descriptor holds during the case, LOCK_SH or LOCK_EX, or 0 for
    // no lock.
    int heldLock;
    // The share mode passed to OpenRead for this case.
    std::uint32_t share;
    // Whether OpenRead must succeed; when false it must throw EFOpenError.
    bool opens;
};

// The table requires fmShareDenyWrite to conflict with an exclusive lock but not a shared one,
// fmShareExclusive and fmShareDenyRead to conflict even with a shared one, and fmShareDenyNone and
// fmShareCompat to open under an exclusive lock.
TEST(BufferedFileStream, ShareFlagsBecomeAdvisoryLocks) {
    TempDir dir;
    const std::string name = dir.File("locked.txt");
    WriteFile(name, "x");
    const LockCase cases[] = {
        {LOCK_SH, fmShareDenyWrite, true}, {LOCK_SH, fmShareExclusive, false},
        {LOCK_SH, fmShareDenyRead, false}, {LOCK_EX, fmShareDenyWrite, false},
        {LOCK_EX, fmShareDenyNone, true},  {LOCK_EX, fmShareCompat, true},
        {0, fmShareExclusive, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("held " + std::to_string(c.heldLock) + " share " + std::to_string(c.share));
        // Each case opens and closes its own descriptor, so the lock it takes is released before
        // the next case starts.
        int other = ::open(name.c_str(), O_RDONLY);
        ASSERT_GE(other, 0);
        if (c.heldLock) {
            // LOCK_NB makes the helper's own lock attempt fail at once instead of blocking; it
            // must succeed because nothing else holds the file here.
            ASSERT_EQ(::flock(other, c.heldLock | LOCK_NB), 0);
        }
        if (c.opens) {
            EXPECT_EQ(FileBytes(name), "x");
            EXPECT_NO_THROW(TBufferedFileStream::OpenRead(name, c.share));
        } else {
            try {
                TBufferedFileStream::OpenRead(name, c.share);
                ADD_FAILURE() << "opened a locked file";
            } catch (const EFileStreamError& e) {
                EXPECT_EQ(e.ClassName(), "EFOpenError");
                EXPECT_THAT(e.Message(), StartsWith("Cannot open file \"" + name + "\". "));
            }
        }
        ::close(other);
    }
}

TEST(BufferedFileStream, ALockIsHeldUntilTheStreamIsDestroyed) {
    TempDir dir;
    const std::string name = dir.File("locked.txt");
    WriteFile(name, "x");
    {
        auto s = TBufferedFileStream::OpenRead(name, fmShareExclusive);
        // flock locks belong to the open file description, so a second open in the same process is
        // refused just as another process would be.
        EXPECT_THROW(TBufferedFileStream::OpenRead(name, fmShareDenyWrite), EFileStreamError);
    }
    // Once the first stream is gone its lock is released and an exclusive open succeeds.
    EXPECT_NO_THROW(TBufferedFileStream::OpenRead(name, fmShareExclusive));
}

TEST(BufferedFileStream, WriteToAReadOnlyStreamRaisesWriteError) {
    TempDir dir;
    const std::string name = dir.File("ro.txt");
    WriteFile(name, "x");
    auto s = TBufferedFileStream::OpenRead(name, fmShareDenyNone);
    try {
        // The write may only be buffered, so the error may surface at Flush; either call must
        // raise EWriteError.
        s->Write("abc", 3);
        s->Flush();
        FAIL() << "no exception";
    } catch (const EFileStreamError& e) {
        EXPECT_EQ(e.ClassName(), "EWriteError");
    }
}

// A failing read or seek must not look like the end of the file, or a caller sends what it has
// read so far as if it were all.
TEST(BufferedFileStream, ReadAndSeekErrorsRaise) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The pipe's read end, reached through its path under /proc/self/fd, opens like a file but
    // cannot seek.
    const std::string pipeName = "/proc/self/fd/" + std::to_string(fds[0]);
    const struct {
        const char* name;
        std::string file; // read at offset 0 fails with an I/O error; a pipe cannot seek
        std::function<void(TStream&)> act;
        const char* className;
        const char* reason;
    } cases[] = {
        {"small read", "/proc/self/mem",
         [](TStream& s) {
             char b[8];
             s.Read(b, sizeof b);
         },
         "EReadError", "Input/output error"},
        {"large read", "/proc/self/mem",
         [](TStream& s) {
             char b[8192];
             s.Read(b, sizeof b);
         },
         "EReadError", "Input/output error"},
        {"seek on a pipe", pipeName, [](TStream& s) { s.Seek(5, SeekOrigin::Begin); }, "ESeekError",
         "Illegal seek"},
        {"position of a pipe", pipeName, [](TStream& s) { s.Position(); }, "ESeekError",
         "Illegal seek"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = TBufferedFileStream::OpenRead(c.file, fmShareDenyNone, 4096);
        try {
            c.act(*s);
            ADD_FAILURE() << "no exception";
        } catch (const EFileStreamError& e) {
            EXPECT_EQ(e.ClassName(), c.className);
            // The system's reason is looked for in what(), so it must appear in the text a generic
            // handler would print.
            EXPECT_THAT(e.what(), HasSubstr(c.reason));
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(MemoryStream, ReadWriteSeekAndOverwrite) {
    // A memory stream built from a string holds those bytes and starts at position 0.
    TMemoryStream m("hello");
    EXPECT_EQ(m.Size(), 5);
    char buf[3];
    ASSERT_EQ(m.Read(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "hel");
    m.Write("LLO!", 4); // overwrites the tail and grows
    EXPECT_EQ(m.Data(), "helLLO!");
    EXPECT_EQ(m.Position(), 7);
    // At the end of the data Read returns 0.
    EXPECT_EQ(m.Read(buf, 3), 0u);
    m.Seek(10, SeekOrigin::Begin);
    // Seeking past the end does not grow the stream; the write at 10 grows it to 11 bytes, with
    // bytes 7 to 9 set to zero.
    m.Write("x", 1); // a gap past the end is zero-filled
    EXPECT_EQ(m.Data(), std::string("helLLO!\0\0\0x", 11));
    // From the end of the 11 bytes, -2 gives position 9, so the read yields the zero byte at 9 and
    // then 'x'.
    m.Seek(-2, SeekOrigin::End);
    EXPECT_EQ(ReadAll(m), std::string("\0x", 2));
}

} // namespace
