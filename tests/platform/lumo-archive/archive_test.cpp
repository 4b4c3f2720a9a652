// The archive writer over a memory device, read back with libarchive itself.
#include <lumo/archive/v0/archive.h>

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <string>
#include <vector>

using namespace lumo::archive::v0;
using lumo::core::v0::result::stack;

namespace {

class memory_device : public io_device {
public:
    std::vector<unsigned char> bytes;
    int opens = 0, closes = 0;
    bool fail_writes = false;
    void open() override {
        ++opens;
        bytes.clear();
    }
    std::int64_t read(void*, std::size_t, stack&) override { return -1; }
    std::int64_t write(const void* data, std::size_t size) override {
        if (fail_writes) return -1;
        auto p = static_cast<const unsigned char*>(data);
        bytes.insert(bytes.end(), p, p + size);
        return static_cast<std::int64_t>(size);
    }
    void close() override { ++closes; }
};

// name -> content of every file of an archive in memory.
std::map<std::string, std::string> ler(const std::vector<unsigned char>& bytes, std::string* format = nullptr) {
    std::map<std::string, std::string> files;
    struct archive* a = archive_read_new();
    archive_read_support_format_all(a);
    archive_read_support_filter_all(a);
    EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a);
    struct archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        std::string content(static_cast<std::size_t>(archive_entry_size(e)), '\0');
        if (!content.empty()) archive_read_data(a, content.data(), content.size());
        files[archive_entry_pathname(e)] = content;
        EXPECT_EQ(archive_entry_perm(e), 0644u);
        if (format) *format = archive_format_name(a);
        if (format && archive_filter_count(a) > 1) *format += std::string("+") + archive_filter_name(a, 0);
    }
    archive_read_free(a);
    return files;
}

void escrever(writer& w, const std::string& name, const std::string& content, stack& s) {
    entry e;
    e.set_name(name);
    e.set_size(static_cast<std::int64_t>(content.size()));
    e.set_type(entry::type_file);
    e.set_permissions(0644);
    entry_writer ew = w.add_entry(e, s);
    std::size_t offset = 0;
    while (offset < content.size() && !s.has_failed()) {
        const auto n = ew.write_data(content.data() + offset, content.size() - offset, s);
        if (n <= 0) break;
        offset += static_cast<std::size_t>(n);
    }
    ew.finish(s);
}

TEST(ArchiveWriter, FormatsAndFilter) {
    const struct {
        int format;
        bool gzip;
        const char* expected;
    } cases[] = {
        {writer::format_zip, false, "ZIP"},
        {writer::format_tar, false, "POSIX"},
        {writer::format_tar, true, "gzip"},
    };
    const std::string big(200000, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        memory_device device;
        stack s;
        {
            writer w(device);
            w.set_format(c.format, s);
            if (c.gzip) w.add_filter(writer::filter_gzip, s);
            escrever(w, "a-nfe.xml", "<a/>", s);
            escrever(w, "vazio.xml", "", s);
            escrever(w, "grande.xml", big, s);
            w.finish(s);
        }
        ASSERT_TRUE(s.has_succeeded()) << s.get_message();
        EXPECT_EQ(device.opens, 1);
        EXPECT_EQ(device.closes, 1);
        std::string format;
        auto files = ler(device.bytes, &format);
        EXPECT_NE(format.find(c.expected), std::string::npos) << format;
        EXPECT_EQ(files.size(), 3u);
        EXPECT_EQ(files["a-nfe.xml"], "<a/>");
        EXPECT_EQ(files["vazio.xml"], "");
        EXPECT_EQ(files["grande.xml"], big);
    }
}

TEST(ArchiveWriter, Failures) {
    memory_device device;
    writer w(device);
    stack s;
    w.set_format(99, s);
    EXPECT_TRUE(s.has_failed());
    EXPECT_EQ(s.get_value(), 1);
    s.clear();
    w.add_filter(7, s);
    EXPECT_EQ(s.get_value(), 2);

    // A device that refuses writes fails the archive, not the process.
    memory_device broken;
    broken.fail_writes = true;
    stack t;
    {
        writer w2(broken);
        w2.set_format(writer::format_zip, t);
        escrever(w2, "a.xml", std::string(100000, 'y'), t);
        w2.finish(t);
    }
    EXPECT_TRUE(t.has_failed());

    // Nothing may be added after finish.
    stack u;
    memory_device d3;
    writer w3(d3);
    w3.finish(u);
    ASSERT_TRUE(u.has_succeeded());
    entry e;
    e.set_name("tarde.xml");
    w3.add_entry(e, u);
    EXPECT_EQ(u.get_value(), 7);
}

}  // namespace
