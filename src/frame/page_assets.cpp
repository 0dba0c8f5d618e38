/*
 * Looks an asset up by exact, case-sensitive name, scanning the generated table.
 */
#include "frame/page_assets.h"

namespace frame {

const PageAsset* findPageAsset(std::string_view name) {
  for (const PageAsset& asset : pageAssets()) {
    if (asset.name == name) return &asset;
  }
  return nullptr;
}

}  // namespace frame
