/*
 * Checks ZuFile against real files, folders, pipes and devices. The fixture gives a test its own
 * temporary folder, where test data is mostly written with std::ofstream and results are read back
 * with std::ifstream, so that ZuFile does not vouch for itself. The line tests hold it to logical
 * positions: after readln, the calls getPos, read and mark go on from the byte behind the returned
 * line. Failures are told apart by exception type, message, id and recorded errno. Later tests
 * cover shared descriptors, offsets beyond 32 bits, and pipes, where a short read must not pass
 * for the end of data.
 */
#include "ZuException.h"
#include "ZuFile.h"
#include "ZuFileInfo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// GoogleTest builds a new fixture object for each test, so no test sees files that another one
// left behind.
class ZuFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/zufile-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string pathOf(const std::string& name) const { return dir + "/" + name; }
    // The temporary stream is destroyed at the end of its statement, which flushes and closes it,
    // so the content is in the file before the path is returned. An existing file of that name is
    // replaced.
    std::string writeFile(const std::string& name, const std::string& content) const
    {
        std::ofstream(pathOf(name), std::ios::binary) << content;
        return pathOf(name);
    }
    static std::string contentOf(const std::string& path)
    {
        // A file that cannot be opened also yields an empty string, so a comparison with "" would
        // not prove that the file exists.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir;
};

// F_GETFD fails on a number that is not an open descriptor. The system reuses numbers, so the
// answer is only meaningful before something else is opened.
bool descriptorIsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// One input file and the lines readln must return for it, without their line ends.
struct LineCase {
    const char* name;
    std::string content;
    // Removes at most one CR before the LF: "x", CR, CR, LF comes back as "x" and one CR.
    bool stripCR;
    std::vector<std::string> lines;
};

TEST_F(ZuFileTest, ReadlnSplitsLinesAndKeepsThePositionAfterEachLine)
{
    const std::string longLine(300, 'x');
    const std::string veryLong(2500, 'y');   // longer than one read-ahead block
    // An LF ends a line and does not start another, so two LFs give two empty lines, not three. A
    // last line without LF still counts, unless stripping its CR leaves nothing. The NUL case
    // passes its lengths explicitly, because a string built from a plain literal would stop at the
    // NUL.
    const std::vector<LineCase> cases = {
        {"crlf stripped", "a\r\nb", true, {"a", "b"}},
        {"crlf kept", "a\r\nb\n", false, {"a\r", "b"}},
        {"one CR stripped", "x\r\r\n", true, {"x\r"}},
        {"empty file", "", true, {}},
        {"empty lines", "\n\n", true, {"", ""}},
        {"300 characters", longLine + "\ntail", true, {longLine, "tail"}},
        {"longer than the block", veryLong + "\r\n" + "z", true, {veryLong, "z"}},
        {"NUL inside", std::string("a\0b\n", 4), true, {std::string("a\0b", 3)}},
        {"last line only CR", "a\n\r", true, {"a"}},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        ZuFile file(writeFile("lines.txt", c.content).c_str());
        ZuString line;
        std::uint64_t expectedPos = 0;
        for (const std::string& expected : c.lines) {
            ASSERT_TRUE(file.readln(line, c.stripCR));
            // Built from buffer and length, so that bytes behind an embedded NUL are compared too.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(line.getBuf()), line.length()),
                      expected);
            // The expected position is worked out from the content alone. For "a", CR, LF, "b" the
            // first search finds the LF at 2 and gives 3; the second finds none and gives the
            // size, 4.
            std::size_t lf = c.content.find('\n', expectedPos);
            expectedPos = lf == std::string::npos ? c.content.size() : lf + 1;
            EXPECT_EQ(file.getPos(), expectedPos);
        }
        // At the end readln returns false and empties the line, and a repeated call must do the
        // same. In the case with the lone last CR, this first call is the one that meets that CR.
        EXPECT_FALSE(file.readln(line, c.stripCR));
        EXPECT_EQ(line.length(), 0u);
        EXPECT_FALSE(file.readln(line, c.stripCR));
        EXPECT_TRUE(file.isEOF());
    }
}

TEST_F(ZuFileTest, ReadlnMixesWithReadAndPositioning)
{
    ZuFile file(writeFile("mix.txt", "first\r\nABCDEF\nlast").c_str());
    ZuString line;
    ASSERT_TRUE(file.readln(line, true));
    EXPECT_STREQ(line, "first");
    // "first" with CR LF takes 7 bytes. Stripping the CR changes the returned text, not the
    // position.
    EXPECT_EQ(file.getPos(), 7u);
    char bytes[4] = {};
    // A raw read must go on at byte 7, even if readln has already fetched more of the file; the
    // next readln then returns just the rest of that line.
    EXPECT_EQ(file.read(bytes, 3), 3u);
    EXPECT_STREQ(bytes, "ABC");
    ASSERT_TRUE(file.readln(line, true));
    EXPECT_STREQ(line, "DEF");
    // The mark is set at 14, after two lines of 7 bytes each. The reset below must return there
    // even though readln has reported the end in between.
    file.mark();
    ASSERT_TRUE(file.readln(line, true));
    EXPECT_STREQ(line, "last");
    EXPECT_FALSE(file.readln(line, true));
    file.reset();
    EXPECT_EQ(file.readByte(), 'l');
    file.setPos(0);
    ASSERT_TRUE(file.readln(line, false));
    EXPECT_STREQ(line, "first\r");
}

TEST_F(ZuFileTest, ReadPastTheEndThrowsAndReportsTheBytesDelivered)
{
    ZuFile file(writeFile("data.bin", "0123456789abcd").c_str());
    // Only 4 of the 14 bytes lie behind position 10, so a request for 10 cannot be met.
    file.setPos(10);
    // One byte more than requested and filled with zeros, so that the partial data can be compared
    // as a C string.
    char buffer[11] = {};
    try {
        file.read(buffer, 10);
        FAIL() << "no ZuEOFException";
    } catch (const ZuEOFException& e) {
        EXPECT_STREQ(e.getMessage(), "End of file reached.");
        EXPECT_EQ(e.getId(), -1);
    }
    // The exception replaces the return value, so this is how a caller learns how many bytes did
    // arrive in its buffer.
    EXPECT_EQ(file.getEOFBytes(), 4u);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_TRUE(file.isEOF());
    EXPECT_THROW(file.readByte(), ZuEOFException);

    // Moving back makes the data readable again.
    file.setPosMode(ZuFile::POS_END);
    // Counted from the end: 14 - 14 = 0, the first byte.
    file.setPos(-14);
    EXPECT_EQ(file.read(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    file.setPosMode(ZuFile::POS_CURRENT);
    // Counted from position 4, where the last read stopped: 4 + 2 = 6 gives '6' and leaves 7, then
    // skip(-2) leads to 5 and gives '5'.
    file.setPos(2);
    EXPECT_EQ(file.readByte(), '6');
    file.skip(-2);
    EXPECT_EQ(file.readByte(), '5');
    EXPECT_FALSE(file.isEOF());
    EXPECT_EQ(file.getSize(), 14u);
}

TEST_F(ZuFileTest, OpenFailuresTellMissingFilesFromOtherErrors)
{
    writeFile("plain.txt", "x");
    mkdir(pathOf("folder").c_str(), 0755);
    // A missing file in an existing folder counts as not found. A missing folder also yields
    // ENOENT but raises the general exception, so errno alone does not decide the type.
    struct Case {
        const char* name;
        std::string path;
        ZuULong mode;
        bool notFound;   // ZuFileNotFoundException (-1), else ZuFileException (-2)
        int code;        // errno the exception records; 0: any
    };
    const std::vector<Case> cases = {
        {"missing file", pathOf("missing.txt"), ZuFile::MODE_READ, true, ENOENT},
        {"missing folder", pathOf("nofolder/missing.txt"), ZuFile::MODE_READ, false, ENOENT},
        {"create in missing folder", pathOf("nofolder/new.txt"), 7, false, ENOENT},
        {"file used as folder", pathOf("plain.txt/x"), ZuFile::MODE_READ, false, ENOTDIR},
        {"folder for reading", pathOf("folder"), ZuFile::MODE_READ, false, EISDIR},
        {"folder for writing", pathOf("folder"), 7, false, EISDIR},
        {"invalid UTF-8", pathOf("bad\xff.txt"), ZuFile::MODE_READ, false, 0},
        {"overlong UTF-8", pathOf("bad\xc0\xaf.txt"), ZuFile::MODE_READ, false, 0},
        {"path too long", pathOf(std::string(PATH_MAX, 'a')), ZuFile::MODE_READ, false, 0},
        {"empty path", "", ZuFile::MODE_READ, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The object already holds an open file. A failed open must not leave that earlier file in
        // place, which the checks after the handlers confirm.
        ZuFile file(writeFile("open.txt", "open").c_str());
        try {
            file.open(c.path.c_str(), c.mode);
            FAIL() << "opened";
        } catch (const ZuFileNotFoundException& e) {
            EXPECT_TRUE(c.notFound);
            EXPECT_EQ(std::string(e.getMessage()), "File not found: " + c.path);
            EXPECT_EQ(e.getId(), -1);
            EXPECT_EQ(e.getSysErrCode(), static_cast<ZuULong>(c.code));
        } catch (const ZuFileException& e) {
            EXPECT_FALSE(c.notFound);
            EXPECT_EQ(std::string(e.getMessage()), "Cannot open file: " + c.path);
            EXPECT_EQ(e.getId(), -2);
            if (c.code != 0) {
                EXPECT_EQ(e.getSysErrCode(), static_cast<ZuULong>(c.code));
            } else {
                EXPECT_NE(e.getSysErrCode(), 0u);
            }
        }
        EXPECT_FALSE(file.isOpen());
        EXPECT_EQ(file.getFileHandle(), -1);
    }
    // The refused name must not have been created in the folder either.
    EXPECT_FALSE(std::filesystem::exists(pathOf("bad\xff.txt")));
}

// A file opened for reading alone is read to its end: a FIFO (whose open would wait for a writer
// without end) or a device is refused at once, and the same paths still open for writing.
TEST_F(ZuFileTest, ReadingRefusesWhatIsNoRegularFile)
{
    ASSERT_EQ(mkfifo(pathOf("pipe").c_str(), 0600), 0);
    for (const std::string& path : {pathOf("pipe"), std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        ZuFile file;
        try {
            file.open(path.c_str(), ZuFile::MODE_READ);
            FAIL() << "opened";
        } catch (const ZuFileException& e) {
            EXPECT_EQ(std::string(e.getMessage()),
                      "Cannot open file: " + path + " (not a regular file)");
            EXPECT_EQ(e.getId(), -2);
        }
        EXPECT_FALSE(file.isOpen());
    }
    // The counterpart: an ordinary file still opens through the same kind of read access.
    ZuFile plain(writeFile("plain.txt", "x").c_str());
    EXPECT_TRUE(plain.isOpen());
    ZuFile null;
    null.open("/dev/null", ZuFile::MODE_WRITE);
    EXPECT_TRUE(null.isOpen());
}

TEST_F(ZuFileTest, ModeZeroOpensFoldersForTheirStatusOnly)
{
    const std::string folder = pathOf("folder");
    mkdir(folder.c_str(), 0755);
    // utimensat takes the access time first and the modification time second. The two differ so
    // that swapped fields would show.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
    ZuFile file;
    // The same kind of path is refused with EISDIR under MODE_READ; mode 0 gives a handle that
    // serves getFileInfo but not read.
    file.open(folder.c_str(), 0);
    EXPECT_TRUE(file.isOpen());
    ZuFileInfo info;
    file.getFileInfo(info);
    EXPECT_STREQ(info.getFilename(), folder.c_str());
    EXPECT_EQ(info.getFileType(), ZuFileInfo::ATTRIBUTE_NORMAL);
    EXPECT_EQ(info.getTimeLastAccess(), 1000000000u);
    EXPECT_EQ(info.getTimeLastModified(), 1200000000u);
    char byte;
    EXPECT_THROW(file.read(&byte, 1), ZuFileException);
}

TEST_F(ZuFileTest, CreateReplacesOrAppendsAndWritesLines)
{
    const std::string path = writeFile("out.txt", "old");
    ZuFile file;
    // With true the old content stays and writing starts behind it, hence position 3 after "old".
    file.create(path.c_str(), true);
    EXPECT_EQ(file.getPos(), 3u);
    // writeln appends CR LF and counts both: 3 + 2 = 5. A plain write adds nothing.
    EXPECT_EQ(file.writeln("new"), 5u);
    EXPECT_EQ(file.write("tail"), 4u);
    file.flush();
    file.close();
    EXPECT_EQ(contentOf(path), "oldnew\r\ntail");

    // With false the old content is discarded, so the file ends up with the single new byte.
    file.create(path.c_str(), false);
    EXPECT_EQ(file.write("x", 1), 1u);
    file.close();
    EXPECT_EQ(contentOf(path), "x");

    // Creating a missing file; it is readable as well as writable.
    const std::string fresh = pathOf("fresh.txt");
    file.create(fresh.c_str(), true);
    file.write("abc");
    file.setPos(1);
    EXPECT_EQ(file.readByte(), 'b');
    // Close-on-exec keeps the descriptor from leaking into programs that the process starts.
    EXPECT_EQ(fcntl(file.getFileHandle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    ZuFile readOnly(path.c_str());
    EXPECT_THROW(readOnly.write("y"), ZuFileException);
    try {
        readOnly.write("y");
    } catch (const ZuFileException& e) {
        EXPECT_STREQ(e.getMessage(), "Cannot write file.");
        EXPECT_EQ(e.getId(), -3);
    }
}

TEST_F(ZuFileTest, CopiesShareOneDescriptorThatTheLastCopyCloses)
{
    const std::string path = writeFile("shared.txt", "abc");
    // Declared outside the block, because the descriptor is checked again after the copies are
    // gone.
    int fd;
    {
        ZuFile first(path.c_str());
        fd = first.getFileHandle();
        ZuFile second(first);
        // Gives up only this object's share. The descriptor must stay open as long as another copy
        // holds it.
        first.close();
        EXPECT_FALSE(first.isOpen());
        EXPECT_EQ(first.getFileHandle(), -1);
        first.close();   // a second close does nothing
        EXPECT_TRUE(descriptorIsOpen(fd));
        // The copies share one file position too: this read takes 'a', so the later read through
        // the third object gets 'b'.
        EXPECT_EQ(second.readByte(), 'a');
        ZuFile third;
        third = second;
        second.close();
        EXPECT_EQ(third.readByte(), 'b');
        EXPECT_TRUE(descriptorIsOpen(fd));
    }
    // The third object was the last holder, and its destructor at the end of the block closed the
    // descriptor.
    EXPECT_FALSE(descriptorIsOpen(fd));

    // A wrapped descriptor that is not closable survives every copy.
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    {
        // The last argument says whether ZuFile may close the descriptor. With false, close() does
        // nothing and the object stays open; the pipe tests below pass true.
        ZuFile wrapped(pipeEnds[0], false, false);
        ZuFile copy(wrapped);
        wrapped.close();
        EXPECT_TRUE(wrapped.isOpen());
    }
    EXPECT_TRUE(descriptorIsOpen(pipeEnds[0]));
    {
        ZuFile wrapped(pipeEnds[0], false, false);
        // Hands the descriptor over after construction, so the destructor now closes it.
        wrapped.setClosable(true);
    }
    EXPECT_FALSE(descriptorIsOpen(pipeEnds[0]));
    // The write end was not given to a ZuFile, so the test has to close it itself.
    close(pipeEnds[1]);
}

TEST_F(ZuFileTest, SizesAndPositionsBeyondFourGiB)
{
    // The value is 4294967306. Cut to 32 bits it would be 10, so a narrow offset shows up in the
    // checks below.
    const std::uint64_t far = (std::uint64_t{1} << 32) + 10;   // a sparse file: no disk used
    const std::string path = pathOf("big.bin");
    ZuFile file;
    file.create(path.c_str(), false);
    // Moving behind the end of an empty file is allowed. The file grows only with the write, which
    // adds 3 characters and CR LF, hence size far + 5.
    file.setPos(static_cast<std::int64_t>(far));
    EXPECT_EQ(file.getPos(), far);
    file.writeln("xyz");
    EXPECT_EQ(file.getSize(), far + 5);
    file.setPosMode(ZuFile::POS_END);
    file.setPos(-5);
    ZuString line;
    ASSERT_TRUE(file.readln(line, true));
    EXPECT_STREQ(line, "xyz");
    EXPECT_EQ(file.getPos(), far + 5);
    EXPECT_TRUE(file.isEOF());
    file.setPosMode(ZuFile::POS_BEGIN);
    // This byte lies in the gap in front of the written text, and such gaps read as zeros.
    file.setPos(static_cast<std::int64_t>(far) - 1);
    file.mark();
    EXPECT_EQ(file.readByte(), 0);
    file.reset();
    EXPECT_EQ(file.getPos(), far - 1);
    ZuFileInfo info;
    file.getFileInfo(info);
    EXPECT_EQ(info.getFileSize(), static_cast<std::int64_t>(far + 5));
}

// Reads from a pipe while another thread fills it slowly. The whole stream is 21 bytes: "hello"
// with CR LF (7), "world" with LF (6) and "ABCDEFGH" (8).
TEST_F(ZuFileTest, PipeShortReadsAreNoEndOfData)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ZuFile file(ends[0], false, true);
    // The writer sends in pieces that split lines and reads, pausing between them. Declared after
    // the file, so that it is joined before the read end closes.
    std::jthread writer([fd = ends[1]] {
        for (const char* piece : {"hel", "lo\r\nwor", "ld\nAB", "CDE", "F", "GH"}) {
            // The pauses let the reader empty the pipe between pieces, so that its reads come back
            // short.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_EQ(write(fd, piece, std::strlen(piece)), static_cast<ssize_t>(std::strlen(piece)));
        }
        // The reader sees the end of data only once the write end is closed; without this the last
        // read would wait forever.
        close(fd);
    });
    ZuString line;
    ASSERT_TRUE(file.readln(line, true));
    EXPECT_STREQ(line, "hello");
    file.setPos(0);   // positioning a pipe does nothing
    ASSERT_TRUE(file.readln(line, true));
    EXPECT_STREQ(line, "world");
    // 7 + 6 = 13 bytes have been handed out, although more may already be fetched from the pipe.
    EXPECT_EQ(file.getPos(), 13u);
    // 2 bytes from the read-ahead, a short read of 3 while the writer pauses, then 1 more.
    char bytes[7] = {};
    EXPECT_EQ(file.read(bytes, 6), 6u);
    EXPECT_STREQ(bytes, "ABCDEF");
    EXPECT_FALSE(file.isEOF());
    EXPECT_EQ(file.getPos(), 19u);
    char rest[4] = {};
    // Only "GH" is left, so the read waits for more until the writer closes, then throws with 2
    // bytes delivered.
    EXPECT_THROW(file.read(rest, 3), ZuEOFException);
    EXPECT_EQ(file.getEOFBytes(), 2u);
    EXPECT_EQ(std::string(rest, 2), "GH");
    EXPECT_TRUE(file.isEOF());
    EXPECT_FALSE(file.readln(line, true));
    file.flush();   // a pipe counts as flushed
}

TEST_F(ZuFileTest, ReadlnOnAPipeReturnsEachLineWithoutWaitingForMore)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ZuFile file(ends[0], false, true);
    ZuString line;
    // The writer stays open: readln must return the line it has, not wait for a full block.
    ASSERT_EQ(write(ends[1], "one\ntwo", 7), 7);
    ASSERT_TRUE(file.readln(line, true));
    EXPECT_STREQ(line, "one");
    // Completes the "two" begun above. Writer and reader share one thread here, so this must come
    // before the next readln, which would otherwise block for good.
    ASSERT_EQ(write(ends[1], "\n", 1), 1);
    ASSERT_TRUE(file.readln(line, true));
    EXPECT_STREQ(line, "two");
    // Has to precede the last readln: with the write end open there would be no end of data to
    // report.
    close(ends[1]);
    EXPECT_FALSE(file.readln(line, true));
}

TEST_F(ZuFileTest, FileStreamAndInfoDescribeTheOpenFile)
{
    const std::string path = writeFile("stream.txt", "");
    struct timespec times[2] = {{1100000000, 0}, {1300000000, 0}};
    // The times are set before the file is opened, so that an open which truncated or wrote would
    // be noticed.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ZuFile file;
    file.create(path.c_str(), true);   // no truncation: the times stay
    ZuFileInfo info;
    file.getFileInfo(info);
    EXPECT_STREQ(info.getFilename(), path.c_str());
    EXPECT_EQ(info.getTimeLastModified(), 1300000000u);
    EXPECT_LE(info.getTimeCreation(), static_cast<std::uint64_t>(time(nullptr)));

    FILE* stream = file.getFileStream();
    ASSERT_NE(stream, nullptr);
    // The conversion to FILE* must hand out the same stream, since two streams on one file would
    // buffer separately.
    EXPECT_EQ(static_cast<FILE*>(file), stream);
    std::fprintf(stream, "n=%d", 42);
    // fprintf may leave its text in the stream's buffer, so flush has to push out that buffer as
    // well before the file is read from outside.
    file.flush();
    EXPECT_EQ(contentOf(path), "n=42");
    file.getFileInfo(info);
    EXPECT_EQ(info.getFileSize(), 4);
    ZuString name;
    EXPECT_TRUE(file.getRealFilename(name));
    EXPECT_STREQ(name, path.c_str());
    file.close();
    EXPECT_EQ(file.getFileStream(), nullptr);
}

}  // namespace
