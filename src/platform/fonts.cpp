/*
 * Builds the list of fixed-width font families from fontconfig. One pass over the listed faces
 * merges them into a verdict per family, and the families that pass are joined into
 * newline-separated text for the tidying step, which cleans, sorts and deduplicates the names. The
 * fontconfig objects are held in owning pointers, so the early error returns release them.
 */
#include "platform/fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <map>
#include <memory>
#include <set>

#include "core/utf8.hpp"

namespace orv::platform {

std::vector<std::string> tidy_family_names(std::string_view lines) {
    std::set<std::string> names;
    std::size_t start = 0;
    // With `<=` an empty last line still gets a pass and is dropped as an empty name; `end + 1`
    // then exceeds the size and ends the loop.
    while (start <= lines.size()) {
        auto end = lines.find('\n', start);
        if (end == std::string_view::npos) end = lines.size();
        auto line = lines.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto decoded = utf8::decode_lossy(line, utf8::Replace::EachByte);
        auto name = utf8::trim(decoded);
        if (!name.empty()) names.emplace(name);
        start = end + 1;
    }
    return {names.begin(), names.end()};
}

Result<std::vector<std::string>> monospace_families() {
    std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> config(FcInitLoadConfigAndFonts(), FcConfigDestroy);
    if (!config) return fail(std::string("fontconfig could not load its configuration"));
    std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> pattern(FcPatternCreate(), FcPatternDestroy);
    std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> fields(FcObjectSetBuild(FC_FAMILY, FC_SPACING, nullptr),
                                                                       FcObjectSetDestroy);
    std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> fonts(FcFontList(config.get(), pattern.get(), fields.get()),
                                                                  FcFontSetDestroy);
    if (!fonts) return fail(std::string("fontconfig could not list the fonts"));

    // A family counts only when every one of its faces is fixed-width: a proportional family with one
    // monospaced face would put ragged columns on the terminal.
    std::map<std::string, bool> fixed;
    for (int i = 0; i < fonts->nfont; ++i) {
        FcChar8* family = nullptr;
        if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) != FcResultMatch || !family) continue;
        // Stays proportional when the face states no spacing, which rules its family out.
        int spacing = FC_PROPORTIONAL;
        FcPatternGetInteger(fonts->fonts[i], FC_SPACING, 0, &spacing);
        // An existing entry is left alone by emplace, so a family once turned false stays false:
        // spacings 100 and 0 give true, then false. Dual-width faces pass as well.
        auto [it, fresh] = fixed.emplace(reinterpret_cast<const char*>(family), true);
        it->second = it->second && spacing >= FC_DUAL;
    }
    std::string lines;
    for (const auto& [family, mono] : fixed)
        if (mono) lines += family + "\n";
    return tidy_family_names(lines);
}

}  // namespace orv::platform
