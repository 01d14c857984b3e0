// Tile pyramids in one pass: every level of the rectangle made from the
// rows of the level above as they arrive, and cut into tiles band by band.
//
// A level takes its rows top to bottom. Each row goes into the level's
// band, which holds the rows of its current row of tiles (overlap
// included); when the band's last row comes, its tiles are written one
// file at a time and the band moves down, keeping the rows that the next
// row of tiles shares. An even row waits for the odd one below it, and
// the pair makes a row of the level below; a last even row makes one with
// itself.
#include "pyramid.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "../imagelib/file_sink.h"
#include "../imagelib/image_convert.h"
#include "../imagelib/image_writer.h"
#include "../imagelib/messages.h"
#include "../imagelib/pam_header.h"
#include "../imagelib/platform.h"
#include "../imagelib/pnm_header.h"
#include "../imagelib/pnm_rows.h"
#include "../imagelib/raw_rows.h"
#include "../imagelib/shrink_rows.h"
#include "progress.h"

namespace fs = std::filesystem;

namespace {

// Paths from and to the UTF-8 names that messages and the command line
// use, on every system.
fs::path path_of(const std::string& name)
{
    return fs::path(std::u8string(name.begin(), name.end()));
}

std::string name_of(const fs::path& path)
{
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}

struct level_state {
    pyramid_level level;
    image_info image; // the level as an image, whose conversion its tiles take
    image_conversion conversion;
    raw_layout layout; // the layout of its rows
    std::size_t row_bytes = 0;
    shrink_form shrink;                 // how its rows make the level below's
    raw_padding pad;                    // a web map's edge tiles' padding, in the tiles' layout
    std::vector<unsigned char> waiting; // an even row, until the odd one below comes
    std::vector<unsigned char> below;   // the row of the level below being made
    std::vector<unsigned char> band;    // the rows of the current row of tiles
    std::int64_t band_first = 0;        // the level's row at the band's start
    std::int64_t band_rows = 0;
    std::int64_t tile_row = 0; // the row of tiles that the band is filling
};

struct pyramid_work {
    pyramid_layout layout;
    std::vector<level_state> levels;
    std::string temp; // the temporary directory that the pyramid is made in
    int deflate = 6;
};

// A level's description as an image of its own size: the input's samples
// in raw PNM or PAM rows, or gray of maxval 255 below a bitmap's top.
image_info level_image(const image_info& input, const pyramid_level& l, bool gray)
{
    image_info im;
    im.cols = int(l.width);
    im.rows = int(l.height);
    im.maxval = gray ? 255 : input.maxval;
    im.depth = gray ? 1 : input.depth;
    im.tupltype = gray ? std::string() : input.tupltype;
    im.format = gray ? RPGM_FORMAT : pnm_is_plain(input.format) ? input.format + 3 : input.format;
    im.file = im.format;
    return im;
}

// Every level's description, layout and tile conversion, decided before a
// file is made: a tile format that cannot hold a level is refused here.
void plan_levels(pyramid_work* w, const image_reader& reader, const cut_request& req)
{
    const image_info& input = reader.image;
    const bool alpha = input.format == PAM_FORMAT && pam_has_alpha(input.tupltype);
    const pm_colour* colour = req.has_colour ? &req.colour : nullptr;
    w->levels.resize(w->layout.levels.size());
    for (std::size_t k = 0; k < w->levels.size(); ++k) {
        level_state& s = w->levels[k];
        s.level = w->layout.levels[k];
        const bool gray = k > 0 && reader.form.bits;
        s.image = level_image(input, s.level, gray);
        s.conversion =
            image_convert_to(s.image, req.pyramid_format, 0,
                             jpeg_wish{.quality = req.jpeg.quality ? req.jpeg.quality : 75,
                                       .subsample_given = req.jpeg.subsample_given,
                                       .full_chroma = req.jpeg.full_chroma},
                             reader.in->name);
        s.layout = k == 0 ? reader.form : w->levels[k - 1].shrink.to;
        s.row_bytes = pnm_raw_row_bytes(s.layout, s.level.width);
        s.shrink = shrink_form_of(s.layout, s.layout.bits ? 1 : s.image.depth, alpha);
        // Only a web map's tiles are padded, by less than a tile a row.
        const bool padded = req.layout == pyramid_kind::xyz || req.layout == pyramid_kind::google;
        s.pad =
            pnm_raw_padding(image_output_layout(s.conversion),
                            pnm_padding_samples(s.conversion.out, colour, reader.in->name).data(),
                            padded ? w->layout.tile : 0);
        const std::int64_t band = std::min(w->layout.tile + 2 * w->layout.overlap, s.level.height);
        s.band.resize(s.row_bytes * std::size_t(band));
        s.waiting.resize(s.row_bytes);
        if (k + 1 < w->levels.size())
            s.below.resize(pnm_raw_row_bytes(s.shrink.to, (s.level.width + 1) / 2));
    }
}

void make_directories(const std::string& dir)
{
    std::error_code error;
    fs::create_directories(path_of(dir), error);
    if (error)
        pm_error("Cannot make the directory '%s' for the pyramid: %s.", dir.c_str(),
                 error.message().c_str());
}

// The directory of a relative name within the temporary one.
std::string parent_of(const std::string& name)
{
    const std::size_t slash = name.find_last_of('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

void write_tile_file(pyramid_work* w, level_state& s, const pyramid_tile& t,
                     const std::string& name)
{
    make_directories(w->temp + "/" + parent_of(name));
    pm_stream* out = pm_openw_file(w->temp + "/" + name);
    image_writer writer;
    writer_begin(&writer, out, s.conversion.out, int(t.file_cols), int(t.file_rows), s.layout,
                 w->deflate, 0, 0);
    writer_unfiltered(&writer);
    for (std::int64_t i = 0; i < t.rows; ++i)
        writer_row(&writer, s.band.data() + std::size_t(t.y - s.band_first + i) * s.row_bytes, t.x,
                   t.cols, 0, t.file_cols - t.cols, s.pad);
    for (std::int64_t i = t.rows; i < t.file_rows; ++i)
        writer_pad_row(&writer, s.pad);
    writer_finish(&writer, nullptr);
    writer_end_file(out);
    pm_finish_file(out);
}

// Writes the tiles of the band's row of tiles and moves the band down to
// the next, keeping the rows that the two share.
void write_band(pyramid_work* w, level_state& s)
{
    for (std::int64_t col = 0; col < s.level.cols; ++col) {
        const pyramid_tile t = pyramid_tile_at(w->layout, s.level, col, s.tile_row);
        for (const std::string& name : pyramid_tile_names(w->layout, s.level, col, s.tile_row))
            write_tile_file(w, s, t, name);
    }
    if (++s.tile_row == s.level.rows)
        return;
    const std::int64_t first = pyramid_tile_at(w->layout, s.level, 0, s.tile_row).y;
    const std::int64_t kept = s.band_first + s.band_rows - first;
    std::memmove(s.band.data(), s.band.data() + std::size_t(first - s.band_first) * s.row_bytes,
                 std::size_t(kept) * s.row_bytes);
    s.band_first = first;
    s.band_rows = kept;
}

// Hands row y of level k to the level: into its band, and into the level
// below by pairs.
void take_row(pyramid_work* w, std::size_t k, std::int64_t y, const unsigned char* row)
{
    level_state& s = w->levels[k];
    std::memcpy(s.band.data() + std::size_t(s.band_rows) * s.row_bytes, row, s.row_bytes);
    ++s.band_rows;
    // At the bottom edge two rows of tiles may end on the same row.
    while (s.tile_row < s.level.rows) {
        const pyramid_tile t = pyramid_tile_at(w->layout, s.level, 0, s.tile_row);
        if (y != t.y + t.rows - 1)
            break;
        write_band(w, s);
    }
    if (k + 1 == w->levels.size())
        return;
    const bool last = y == s.level.height - 1;
    if (y % 2 == 0 && !last) {
        std::memcpy(s.waiting.data(), row, s.row_bytes);
        return;
    }
    shrink_row(s.shrink, y % 2 == 0 ? row : s.waiting.data(), row, s.level.width, s.below.data());
    take_row(w, k + 1, y / 2, s.below.data());
}

// A directory beside name that no one else has: name's own with a dot
// before it and a number after.
std::string make_temp_beside(const std::string& name)
{
    const fs::path path = path_of(name);
    const fs::path dir = path.parent_path();
    for (int n = 0;; ++n) {
        std::string temp_name = ".";
        temp_name += name_of(path.filename());
        temp_name += ".part";
        temp_name += std::to_string(n);
        const fs::path temp = dir / path_of(temp_name);
        std::error_code error;
        if (fs::create_directory(temp, error))
            return name_of(temp);
        if (error)
            pm_error("Cannot make a temporary directory beside '%s': %s.", name.c_str(),
                     error.message().c_str());
    }
}

void write_description(const pyramid_work& w)
{
    const std::string name = pyramid_description_name(w.layout);
    if (name.empty())
        return;
    pm_stream* out = pm_openw_file(w.temp + "/" + name);
    const std::string text = pyramid_description(w.layout);
    pm_write(out, text.data(), text.size());
    pm_finish_file(out);
}

void rename_or_fail(const fs::path& from, const fs::path& to)
{
    std::error_code error;
    fs::rename(from, to, error);
    if (error)
        pm_error("Cannot put the pyramid's '%s' in place as '%s': %s.", name_of(from).c_str(),
                 name_of(to).c_str(), error.message().c_str());
}

// Puts the finished pyramid in place: its tree, an old one of the name
// moved into the temporary directory first, then the .dzi beside it; then
// the temporary directory goes, the old tree with it. All with the signals
// held: a signal between two renames would leave a pyramid half in place,
// or remove the old one with the temporary directory before the new one
// took its name. One that comes meanwhile ends the run after, the pyramid
// whole.
void put_in_place(const pyramid_work& w, const std::string& name)
{
    pm_signals_held held;
    const fs::path temp = path_of(w.temp);
    const fs::path dir = path_of(name).parent_path();
    const fs::path built = temp / path_of(pyramid_tree_name(w.layout));
    const fs::path tree = dir / path_of(pyramid_tree_name(w.layout));
    const fs::path old = temp / path_of(".old");
    std::error_code error;
    const bool replaces = fs::exists(tree, error);
    if (replaces)
        rename_or_fail(tree, old);
    fs::rename(built, tree, error);
    if (error) {
        // The older pyramid goes back, or the failure would remove it with
        // the temporary directory.
        std::error_code back;
        if (replaces)
            fs::rename(old, tree, back);
        pm_error("Cannot put the pyramid's '%s' in place: %s.", name_of(tree).c_str(),
                 error.message().c_str());
    }
    if (w.layout.kind == pyramid_kind::dzi) {
        const std::string dzi = pyramid_description_name(w.layout);
        fs::rename(temp / path_of(dzi), dir / path_of(dzi), error);
        if (error) {
            // Both trees go back where they were: the older pyramid stays
            // whole beside its own .dzi, and the failure removes the new.
            std::error_code back;
            fs::rename(tree, built, back);
            if (!back && replaces)
                fs::rename(old, tree, back);
            pm_error("Cannot put the pyramid's '%s' in place as '%s': %s.",
                     name_of(temp / path_of(dzi)).c_str(), name_of(dir / path_of(dzi)).c_str(),
                     error.message().c_str());
        }
    }
    pm_remove_on_failure(std::string());
    fs::remove_all(temp, error);
    if (error)
        pm_error("The pyramid '%s' is in place, but its temporary directory '%s' cannot be "
                 "removed: %s.",
                 name.c_str(), w.temp.c_str(), error.message().c_str());
}

// Before anything is made: the pyramid's directory may replace only a
// directory (an older pyramid), its .dzi only what a file may replace, and
// the directory they go in must take new names.
void check_names(const pyramid_layout& p, const std::string& name)
{
    const fs::path path = path_of(name);
    const fs::path dir = path.parent_path();
    const fs::path tree = dir / path_of(pyramid_tree_name(p));
    std::error_code error;
    const fs::file_status status = fs::status(tree, error);
    if (fs::exists(status) && !fs::is_directory(status))
        pm_error("'%s' is there and is not a directory: a pyramid replaces only the directory "
                 "of an older one.",
                 name_of(tree).c_str());
    if (p.kind == pyramid_kind::dzi)
        pm_check_output_target(name_of(dir / path_of(pyramid_description_name(p))));
    pm_check_output_dir(name_of(dir / path_of("." + p.name + ".part0")));
}

// The files of the pyramid's tiles, a tile under two names counted twice.
std::int64_t tile_files(const pyramid_layout& p)
{
    std::int64_t files = 0;
    for (const pyramid_level& l : p.levels)
        for (std::int64_t row = 0; row < l.rows; ++row)
            for (std::int64_t col = 0; col < l.cols; ++col)
                files += std::int64_t(pyramid_tile_names(p, l, col, row).size());
    return files;
}

std::string base_name(const std::string& name)
{
    return name_of(path_of(name).filename());
}

} // namespace

void write_pyramid(image_reader* reader, const cut_request& req, const cut_rectangle& rect)
{
    const std::int64_t cols = std::int64_t(rect.last_col) - rect.first_col + 1;
    const std::int64_t rows = std::int64_t(rect.last_row) - rect.first_row + 1;
    pyramid_work w;
    w.layout =
        pyramid_plan(req.layout, cols, rows, req.pyramid_tile, req.pyramid_overlap,
                     base_name(req.pyramid_name), req.pyramid_ext, base_name(req.pyramid_name));
    w.deflate = req.level;
    reader_plan(reader, false, rect.first_row, rect.last_row, rect.first_col, rect.last_col, rows);
    plan_levels(&w, *reader, req);
    if (req.verbose)
        for (const level_state& s : w.levels)
            pm_message("Level %lld: %lld x %lld, %lld x %lld tiles.", (long long)s.level.number,
                       (long long)s.level.width, (long long)s.level.height, (long long)s.level.cols,
                       (long long)s.level.rows);
    check_names(w.layout, req.pyramid_name);
    pm_name_output_files("tile", "tiles");
    progress_pyramid(tile_files(w.layout), std::int64_t(w.levels.size()));
    {
        // Held from before the directory exists until the cleanup knows it,
        // so that no signal leaves it behind.
        pm_signals_held held;
        w.temp = make_temp_beside(req.pyramid_name);
        pm_remove_on_failure(w.temp);
    }
    std::vector<unsigned char> top(w.levels.front().row_bytes);
    for (std::int64_t y = rect.first_row; y <= rect.last_row; ++y) {
        const row_span span = reader_rows(reader, y, 1);
        pnm_convert_raw(reader->form, span.bytes, span.offset, cols, reader->form, top.data(), 0);
        take_row(&w, 0, y - rect.first_row, top.data());
        progress_update(y - rect.first_row + 1, pm_files_finished());
    }
    write_description(w);
    put_in_place(w, req.pyramid_name);
}
