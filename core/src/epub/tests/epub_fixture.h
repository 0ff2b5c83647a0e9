#pragma once
// Builds small EPUB archives for tests with libzip's write calls.

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <zip.h>

namespace tomekeep_test {

struct ZipEntry {
    std::string name;
    std::string data;
    // Stored without the UTF-8 flag, so readers that do not ask for raw names see CP437.
    bool name_cp437 = false;
    // AES-256 with this password when not empty.
    std::string password = {};
    // Stored without compression (so tests can patch the entry's header fields).
    bool stored = false;
};

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (zip == nullptr) throw std::runtime_error("zip_open failed");
    for (const auto& entry : entries) {
        // libzip keeps the buffer until zip_close, so it must own a copy.
        void* copy = malloc(entry.data.size() + 1);
        // Bytes, not a C string: the spare byte only keeps an empty entry off malloc(0).
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): bytes, not a C string
        memcpy(copy, entry.data.data(), entry.data.size());
        zip_source_t* source = zip_source_buffer(zip, copy, entry.data.size(), 1);
        zip_flags_t flags =
            ZIP_FL_OVERWRITE | (entry.name_cp437 ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8);
        zip_int64_t index = zip_file_add(zip, entry.name.c_str(), source, flags);
        if (index < 0) throw std::runtime_error("zip_file_add failed");
        if (entry.stored &&
            zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
            throw std::runtime_error("zip_set_file_compression failed");
        }
        if (!entry.password.empty() &&
            zip_file_set_encryption(zip, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256,
                                    entry.password.c_str()) != 0) {
            throw std::runtime_error("zip_file_set_encryption failed");
        }
    }
    if (zip_close(zip) != 0) throw std::runtime_error("zip_close failed");
}

inline std::string container_xml(const std::vector<std::string>& opf_paths) {
    std::string text =
        "<?xml version=\"1.0\"?>\n"
        "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
        "  <rootfiles>\n";
    for (const auto& p : opf_paths) {
        text += "    <rootfile full-path=\"" + p +
                "\" media-type=\"application/oebps-package+xml\"/>\n";
    }
    return text + "  </rootfiles>\n</container>\n";
}

inline std::string opf_xml(std::string_view metadata, std::string_view manifest) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package version=\"3.0\">\n<metadata>\n" +
           std::string(metadata) + "\n</metadata>\n<manifest>\n" + std::string(manifest) +
           "\n</manifest>\n</package>\n";
}

// A one-OPF EPUB: the container, the OPF at `opf_path` and any further entries.
inline void write_epub(const std::filesystem::path& path, const std::string& opf_path,
                       const std::string& opf, std::vector<ZipEntry> more = {}) {
    std::vector<ZipEntry> entries = {{"mimetype", "application/epub+zip"},
                                     {"META-INF/container.xml", container_xml({opf_path})},
                                     {opf_path, opf}};
    for (auto& e : more) entries.push_back(std::move(e));
    write_zip(path, entries);
}

inline void write_file(const std::filesystem::path& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace tomekeep_test
