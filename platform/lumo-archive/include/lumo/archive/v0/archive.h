// Writing zip and tar archives through an output device, over libarchive.
//
//   my_device device(...);              // derived from io_device
//   writer w(device);
//   w.set_format(writer::format_zip, stack);
//   entry e; e.set_name("a.xml"); e.set_size(n); e.set_type(entry::type_file); e.set_permissions(0644);
//   entry_writer ew = w.add_entry(e, stack);
//   ew.write_data(data, n, stack); ew.finish(stack);
//   w.finish(stack);
//
// Every call reports through the result stack (category "lumo-archive");
// callers test it after each call. One writer and its device belong to one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <lumo/core/v0/result.h>

struct archive;

namespace lumo::archive::v0 {

// Where a writer sends the archive bytes. The writer calls open() once
// before the first byte, write() for every block and close() at the end.
class io_device {
public:
    io_device() = default;
    io_device(const io_device&) = delete;
    io_device& operator=(const io_device&) = delete;
    virtual ~io_device() = default;

    virtual void open() = 0;
    // Reads up to size bytes; the count read, 0 at the end, negative on failure.
    virtual std::int64_t read(void* buffer, std::size_t size, core::v0::result::stack& stack) = 0;
    // Writes size bytes; the count written, negative on failure.
    virtual std::int64_t write(const void* data, std::size_t size) = 0;
    virtual void close() = 0;
};

// One file of an archive.
class entry {
public:
    static constexpr int type_file = 0;
    static constexpr int type_directory = 1;

    void set_name(const std::string& name) { name_ = name; }
    void set_size(std::int64_t size) { size_ = size; }
    void set_type(int type) { type_ = type; }
    void set_permissions(unsigned permissions) { permissions_ = permissions; }
    const std::string& get_name() const noexcept { return name_; }
    std::int64_t get_size() const noexcept { return size_; }
    int get_type() const noexcept { return type_; }
    unsigned get_permissions() const noexcept { return permissions_; }

private:
    std::string name_;
    std::int64_t size_ = 0;
    int type_ = type_file;
    unsigned permissions_ = 0644;
};

namespace detail {
struct writer_state;
}

// The data of the entry just added.
class entry_writer {
public:
    entry_writer() = default;
    // Bytes taken (at most size); -1 with the stack failed.
    std::int64_t write_data(const void* data, std::size_t size, core::v0::result::stack& stack);
    // Ends the entry.
    void finish(core::v0::result::stack& stack);

private:
    friend class writer;
    explicit entry_writer(std::shared_ptr<detail::writer_state> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::writer_state> state_;
};

class writer {
public:
    // Archive formats.
    static constexpr int format_tar = 1;  // POSIX tar (pax)
    static constexpr int format_zip = 3;
    // Filters.
    static constexpr int filter_gzip = 2;

    // The device must outlive the writer.
    explicit writer(io_device& device);
    ~writer();
    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

    void set_format(int format, core::v0::result::stack& stack);
    void add_filter(int filter, core::v0::result::stack& stack);
    entry_writer add_entry(const entry& e, core::v0::result::stack& stack);
    // Writes the end of the archive and closes the device.
    void finish(core::v0::result::stack& stack);

private:
    std::shared_ptr<detail::writer_state> state_;
};

// Failures of this library.
class archive_result_category final : public core::v0::result::category {
public:
    static const archive_result_category& instance();
    const char* name() const noexcept override { return "lumo-archive"; }
    // 1 invalid format, 2 invalid filter, 3 open failed, 4 entry failed,
    // 5 write failed, 6 finish failed, 7 writer already finished.
    const char* message(int code) const noexcept override;
};

}  // namespace lumo::archive::v0
