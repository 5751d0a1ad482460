// Calls into each static library once, so that a missing symbol, a DLL import left in a header or
// a library that cannot start on Windows shows here rather than in the agent.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool sha256_of_abc() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest("abc", 3, md, &n, EVP_sha256(), nullptr) != 1 || n != 32) return false;
  static const unsigned char want[4] = {0xba, 0x78, 0x16, 0xbf};
  return std::memcmp(md, want, sizeof want) == 0;
}

// Writes a deflated entry into an archive in memory and reads it back.
bool zip_round_trip() {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) return false;
  // Each archive opened on the buffer takes a reference to it, and this function keeps its own.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  static const char text[] = "the same line, again and again; the same line, again and again";
  zip_source_t* entry = zip_source_buffer(archive, text, sizeof text - 1, 0);
  bool ok = archive != nullptr && entry != nullptr &&
            zip_file_add(archive, "a.txt", entry, 0) == 0 &&
            zip_set_file_compression(archive, 0, ZIP_CM_DEFLATE, 9) == 0 && zip_close(archive) == 0;
  if (ok) {
    zip_source_keep(buffer);
    archive = zip_open_from_source(buffer, ZIP_RDONLY, &error);
    if (archive == nullptr) zip_source_free(buffer);
    zip_file_t* file = archive ? zip_fopen(archive, "a.txt", 0) : nullptr;
    char back[sizeof text] = {};
    ok = file != nullptr && zip_fread(file, back, sizeof back) == zip_int64_t{sizeof text - 1} &&
         std::memcmp(back, text, sizeof text - 1) == 0;
    if (file) zip_fclose(file);
    if (archive) zip_discard(archive);
  }
  zip_source_free(buffer);
  zip_error_fini(&error);
  return ok;
}

bool amqp_socket() {
  amqp_connection_state_t conn = amqp_new_connection();
  bool ok = conn != nullptr && amqp_tcp_socket_new(conn) != nullptr;
  if (conn) amqp_destroy_connection(conn);
  return ok;
}

// With a URL (scripts/windows.sh passes none), fetches it with the given CA file: the way to see
// Schannel, which Wine implements over the build machine's GnuTLS, complete a handshake.
bool fetch(const char* url, const char* ca_file) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  if (ca_file != nullptr) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  std::fprintf(stderr, "\n%s: %s, HTTP %ld\n", url, rc == CURLE_OK ? "ok" : error, status);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::string protocols;
  for (const char* const* p = info->protocols; *p; ++p) protocols += std::string(" ") + *p;
  std::printf("libcurl %s, TLS %s, protocols:%s\n", info->version, info->ssl_version,
              protocols.c_str());
  std::printf("%s\n", OpenSSL_version(OPENSSL_VERSION));
  std::printf("rabbitmq-c %s\n", amqp_version());
  std::printf("libzip %s, zlib %s\n", zip_libzip_version(), zlibVersion());
  std::printf("%s\n", fmt::format("fmt {}.{}.{}", FMT_VERSION / 10000, FMT_VERSION / 100 % 100,
                                  FMT_VERSION % 100)
                          .c_str());
  const bool digest = sha256_of_abc(), zip = zip_round_trip(), amqp = amqp_socket();
  std::printf("sha256: %s, zip round trip: %s, amqp socket: %s\n", digest ? "ok" : "FAILED",
              zip ? "ok" : "FAILED", amqp ? "ok" : "FAILED");
  const bool fetched = argc < 2 || fetch(argv[1], argc > 2 ? argv[2] : nullptr);
  curl_global_cleanup();
  return digest && zip && amqp && fetched ? 0 : 1;
}
