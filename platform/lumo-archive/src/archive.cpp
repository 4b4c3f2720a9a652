#include <lumo/archive/v0/archive.h>

#include <archive.h>
#include <archive_entry.h>

namespace lumo::archive::v0 {

namespace detail {

struct writer_state {
    io_device* device = nullptr;
    struct ::archive* handle = nullptr;
    bool opened = false;
    bool finished = false;
    bool format_set = false;

    ~writer_state() {
        if (handle) archive_write_free(handle);
    }
};

namespace {

void fail(core::v0::result::stack& stack, int code, struct ::archive* a) {
    auto& item = stack.push_item(archive_result_category::instance(), code);
    const char* reason = a ? archive_error_string(a) : nullptr;
    if (reason) item.set_argument("reason", reason);
}

int open_cb(struct ::archive*, void* data) {
    static_cast<writer_state*>(data)->device->open();
    return ARCHIVE_OK;
}

la_ssize_t write_cb(struct ::archive* a, void* data, const void* buffer, size_t length) {
    const std::int64_t n = static_cast<writer_state*>(data)->device->write(buffer, length);
    if (n < 0) {
        archive_set_error(a, EIO, "device write failed");
        return -1;
    }
    return static_cast<la_ssize_t>(n);
}

int close_cb(struct ::archive*, void* data) {
    static_cast<writer_state*>(data)->device->close();
    return ARCHIVE_OK;
}

// The archive is opened on the first entry (or at finish), once format and
// filters are set.
bool ensure_open(writer_state& s, core::v0::result::stack& stack) {
    if (s.finished) {
        fail(stack, 7, nullptr);
        return false;
    }
    if (s.opened) return true;
    if (!s.format_set && archive_write_set_format_zip(s.handle) != ARCHIVE_OK) {
        fail(stack, 1, s.handle);
        return false;
    }
    if (archive_write_open(s.handle, &s, open_cb, write_cb, close_cb) != ARCHIVE_OK) {
        fail(stack, 3, s.handle);
        return false;
    }
    s.opened = true;
    return true;
}

}  // namespace
}  // namespace detail

writer::writer(io_device& device) : state_(std::make_shared<detail::writer_state>()) {
    state_->device = &device;
    state_->handle = archive_write_new();
    // Every block goes to the device as it is produced, the last one unpadded.
    archive_write_set_bytes_in_last_block(state_->handle, 1);
}

writer::~writer() = default;

void writer::set_format(int format, core::v0::result::stack& stack) {
    int rc = ARCHIVE_FATAL;
    if (!state_->opened) {
        if (format == format_zip) rc = archive_write_set_format_zip(state_->handle);
        if (format == format_tar) rc = archive_write_set_format_pax_restricted(state_->handle);
    }
    if (rc != ARCHIVE_OK) {
        detail::fail(stack, 1, nullptr);
        return;
    }
    state_->format_set = true;
}

void writer::add_filter(int filter, core::v0::result::stack& stack) {
    const int rc = !state_->opened && filter == filter_gzip ? archive_write_add_filter_gzip(state_->handle) : ARCHIVE_FATAL;
    if (rc != ARCHIVE_OK) detail::fail(stack, 2, nullptr);
}

entry_writer writer::add_entry(const entry& e, core::v0::result::stack& stack) {
    if (!detail::ensure_open(*state_, stack)) return entry_writer();
    struct ::archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname_utf8(ae, e.get_name().c_str());
    archive_entry_set_size(ae, e.get_size());
    archive_entry_set_filetype(ae, e.get_type() == entry::type_directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(ae, static_cast<mode_t>(e.get_permissions()));
    const int rc = archive_write_header(state_->handle, ae);
    archive_entry_free(ae);
    if (rc != ARCHIVE_OK) {
        detail::fail(stack, 4, state_->handle);
        return entry_writer();
    }
    return entry_writer(state_);
}

void writer::finish(core::v0::result::stack& stack) {
    if (!detail::ensure_open(*state_, stack)) return;
    state_->finished = true;
    if (archive_write_close(state_->handle) != ARCHIVE_OK) detail::fail(stack, 6, state_->handle);
}

std::int64_t entry_writer::write_data(const void* data, std::size_t size, core::v0::result::stack& stack) {
    if (!state_ || state_->finished) {
        detail::fail(stack, 7, nullptr);
        return -1;
    }
    const la_ssize_t n = archive_write_data(state_->handle, data, size);
    if (n < 0 || (n == 0 && size > 0)) {
        detail::fail(stack, 5, state_->handle);
        return -1;
    }
    return n;
}

void entry_writer::finish(core::v0::result::stack& stack) {
    if (!state_ || state_->finished) {
        detail::fail(stack, 7, nullptr);
        return;
    }
    if (archive_write_finish_entry(state_->handle) != ARCHIVE_OK) detail::fail(stack, 4, state_->handle);
}

const archive_result_category& archive_result_category::instance() {
    static const archive_result_category category;
    return category;
}

const char* archive_result_category::message(int code) const noexcept {
    switch (code) {
        case 1: return "Formato de arquivo compactado inválido";
        case 2: return "Filtro de arquivo compactado inválido";
        case 3: return "Não foi possível abrir o arquivo compactado";
        case 4: return "Não foi possível adicionar a entrada ao arquivo compactado";
        case 5: return "Não foi possível escrever no arquivo compactado";
        case 6: return "Não foi possível finalizar o arquivo compactado";
        case 7: return "O arquivo compactado já foi finalizado";
    }
    show_invalid_value_message_and_exit(code);
}

}  // namespace lumo::archive::v0
