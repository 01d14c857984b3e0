// Where the output images of a run go: standard output, one file, or a file
// for every tile; and the grid of images that the row loop writes.
#include "cut_output.h"

#include <string>

#include "../imagelib/file_sink.h"
#include "../imagelib/image_writer.h"
#include "../imagelib/messages.h"
#include "../imagelib/platform.h"
#include "progress.h"

namespace {

tile_place place_of_cut(const cut_output& o)
{
    return tile_place{
        .row = 0, .col = 0, .x = o.rect.first_col, .y = o.rect.first_row, .n = 0, .image = o.image};
}

// The part of a file name after its directory.
std::string last_part(const std::string& name)
{
    const std::size_t separator = name.find_last_of(PM_DIR_SEPARATORS);
    return separator == std::string::npos ? name : name.substr(separator + 1);
}

// The names of the files of a band of tiles, each checked before any of
// them is created: a tile that cannot be written (a directory, or the
// input, under its name) leaves no temporary files of its neighbours.
std::vector<std::string> checked_band_names(const cut_output& o, std::int64_t band)
{
    std::vector<std::string> names;
    for (std::int64_t col = 0; col < o.tiles.cols.count; ++col)
        names.push_back(expand_template(o.req->output, place_of(o.tiles, band, col, o.image)));
    for (const std::string& name : names)
        pm_check_output_target(name);
    return names;
}

// The directory of a file name, as messages name it: "." for a name
// without one.
std::string directory_of(const std::string& name)
{
    const std::size_t separator = name.find_last_of(PM_DIR_SEPARATORS);
    if (separator == std::string::npos)
        return ".";
    return separator == 0 ? name.substr(0, 1) : name.substr(0, separator);
}

std::string first_name(const cut_output& o)
{
    return expand_template(o.req->output, place_of(o.tiles, 0, 0, o.image));
}

// Where every name lies in one directory, the first name too long for it;
// the names are made only when the longest could be.
void check_name_lengths(const cut_output& o, const std::string& first)
{
    const output_template& t = o.req->output;
    const long most = pm_name_max(directory_of(first).c_str());
    template_ranges ranges{};
    grid_ranges(o.tiles, o.image, ranges);
    if (most <= 0 || longest_last_part(t, ranges, PM_DIR_SEPARATORS) <= std::size_t(most))
        return;
    for (std::int64_t row = 0; row < o.tiles.rows.count; ++row)
        for (std::int64_t col = 0; col < o.tiles.cols.count; ++col) {
            const std::string name = expand_template(t, place_of(o.tiles, row, col, o.image));
            if (pm_name_length(last_part(name).c_str()) > std::size_t(most))
                pm_check_output_dir(name);
        }
}

// Where the template spreads the names over directories, how many of them
// are checked before the first file: a grid of more (one for each of
// millions of rows, say) has the rest found as their first files are
// created.
constexpr int directories_checked_first = 4096;

// The directories of a template that spreads names over many, in the order
// of the tiles: only along the axes that the directory part follows.
void check_many_directories(const cut_output& o)
{
    const output_template& t = o.req->output;
    const auto in_directory = [&](template_field f) {
        return template_directory_has(t, f, PM_DIR_SEPARATORS);
    };
    using enum template_field;
    const bool by_row = in_directory(row) || in_directory(y) || in_directory(n);
    const bool by_col = in_directory(col) || in_directory(x) || in_directory(n);
    const std::int64_t rows = by_row ? o.tiles.rows.count : 1;
    const std::int64_t cols = by_col ? o.tiles.cols.count : 1;
    std::string last_directory;
    int checked = 0;
    for (std::int64_t r = 0; r < rows && checked < directories_checked_first; ++r)
        for (std::int64_t c = 0; c < cols && checked < directories_checked_first; ++c) {
            const std::string name = expand_template(t, place_of(o.tiles, r, c, o.image));
            const std::string directory = directory_of(name);
            if (directory == last_directory)
                continue;
            pm_check_output_dir(name);
            last_directory = directory;
            ++checked;
        }
}

// Every directory that the files go to must be there and writable, and
// take their names; each message names the first file it concerns.
void check_directories(const cut_output& o)
{
    if (!template_one_directory(o.req->output, PM_DIR_SEPARATORS)) {
        check_many_directories(o);
        return;
    }
    const std::string first = first_name(o);
    pm_check_output_dir(first);
    check_name_lengths(o, first);
}

// A grid of more tiles than the file system of their one directory has
// room for would fail at the file after the last it holds.
void check_file_system_holds(const cut_output& o)
{
    if (!o.req->tiled || !template_one_directory(o.req->output, PM_DIR_SEPARATORS))
        return;
    const std::string dir = directory_of(first_name(o));
    const std::int64_t tiles = o.tiles.cols.count * o.tiles.rows.count;
    const std::int64_t most = pm_files_held(dir.c_str());
    if (most >= 0 && tiles > most)
        pm_error("The %lld tiles cannot all be written to '%s': its file system holds %lld "
                 "files at most.",
                 (long long)tiles, dir.c_str(), (long long)most);
}

void check_distinct_names(const cut_output& o)
{
    const output_template& t = o.req->output;
    const name_clash c = find_name_clash(t, o.tiles, o.image, *o.named);
    if (!c.found)
        return;
    const char* name = c.name.c_str();
    if (c.first.image == c.second.image)
        pm_error("The output template '%s' gives the tiles in row %lld, column %lld and in "
                 "row %lld, column %lld the same name '%s'.",
                 t.source.c_str(), (long long)c.first.row, (long long)c.first.col,
                 (long long)c.second.row, (long long)c.second.col, name);
    if (!o.req->tiled)
        pm_error("The output template '%s' gives the cuts of image %lld and image %lld the same "
                 "name '%s'.",
                 t.source.c_str(), (long long)c.first.image, (long long)c.second.image, name);
    pm_error("The output template '%s' gives the tile in row %lld, column %lld of image %lld "
             "and the tile in row %lld, column %lld of image %lld the same name '%s'.",
             t.source.c_str(), (long long)c.first.row, (long long)c.first.col,
             (long long)c.first.image, (long long)c.second.row, (long long)c.second.col,
             (long long)c.second.image, name);
}

} // namespace

void check_output(cut_output* o, const cut_grid& grid)
{
    const cut_rectangle& r = o->rect;
    const cut_request& req = *o->req;
    check_grid_fits(grid.tiles);
    if (!req.to_files)
        return;
    // The pages after the first go into the file that it opened.
    if (req.pages && o->image > 0)
        return;
    pm_name_output_files(req.tiled ? "tile" : "output file", req.tiled ? "tiles" : "output files");
    check_directories(*o);
    check_distinct_names(*o);
    // The standard streams, the input and the files' directory besides the
    // files.
    pm_ensure_open_files(req.tiled ? tiles_open_at_once(r.first_col, r.last_col, r.first_row,
                                                        r.last_row, req.tile, req.overlap) +
                                         5
                                   : 6);
    check_file_system_holds(*o);
    // The first band's names, as many as may be open at once.
    if (req.tiled)
        checked_band_names(*o, 0);
    note_named_grid(o->named, o->image, o->tiles);
}

void open_band(cut_output* o, std::int64_t band, std::vector<pm_stream*>* streams)
{
    if (!o->req->to_files) {
        streams->assign(1, pm_stdout());
        return;
    }
    if (o->req->pages) {
        if (!*o->pages)
            *o->pages = pm_openw_file(expand_template(o->req->output, place_of_cut(*o)));
        streams->assign(1, *o->pages);
        return;
    }
    if (!o->req->tiled) {
        streams->assign(1, pm_openw_file(expand_template(o->req->output, place_of_cut(*o))));
        return;
    }
    streams->clear();
    for (const std::string& name : checked_band_names(*o, band))
        streams->push_back(pm_openw_file(name));
}

void finish_band(cut_output* o, std::int64_t, std::vector<pm_stream*>* streams)
{
    if (o->req->to_files && !o->req->pages)
        for (pm_stream* s : *streams) {
            writer_end_file(s);
            pm_finish_file(s);
        }
    streams->clear();
}

void finish_pages(pm_stream* pages)
{
    writer_end_file(pages);
    pm_finish_file(pages);
}

void note_rows_done(cut_output*, std::int64_t done)
{
    progress_update(done, pm_files_finished());
}
