#include "web/webassets_blob.hpp"

// Defined by the assembly file that includes the archive with .incbin.
extern "C" const char didir_webassets_begin[];
extern "C" const char didir_webassets_end[];

std::string_view webAssetsArchive() {
  return {didir_webassets_begin, static_cast<size_t>(didir_webassets_end - didir_webassets_begin)};
}
