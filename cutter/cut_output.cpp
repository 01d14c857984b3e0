// Where the output images of a run go: standard output, one file, or a file
// for every tile; and the grid of images that the row loop writes.
#include "cut_output.h"

#include <algorithm>
#include <map>
#include <string>

#include "../imagelib/file_sink.h"
#include "progress.h"

namespace {

// The directory part of a file name, with its slash; empty for a name in
// the current directory.
std::string directory_of(const std::string& name)
{
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

tile_place place_of_cut(const cut_output& o)
{
    return tile_place{
        .row = 0, .col = 0, .x = o.rect.first_col, .y = o.rect.first_row, .n = 0, .image = o.image};
}

// Every directory that the files will go to must be there and writable,
// and take the names. Each is checked once, with the longest name in it.
void check_directories(const cut_output& o)
{
    if (!o.req->tiled) {
        pm_check_output_dir(expand_template(o.req->output, place_of_cut(o)));
        return;
    }
    std::map<std::string, std::string> longest; // directory -> its longest name
    for (std::size_t row = 0; row < o.tiles.row_starts.size(); ++row)
        for (std::size_t col = 0; col < o.tiles.col_starts.size(); ++col) {
            std::string name = expand_template(
                o.req->output, place_of(o.tiles, std::int64_t(row), std::int64_t(col), o.image));
            std::string& kept = longest[directory_of(name)];
            if (name.size() > kept.size())
                kept = std::move(name);
        }
    for (const auto& [dir, name] : longest)
        pm_check_output_dir(name);
}

// The names of the files of a band of tiles, each checked before any of
// them is created: a tile that cannot be written (a directory, or the
// input, under its name) leaves no temporary files of its neighbours.
std::vector<std::string> checked_band_names(const cut_output& o, std::size_t band)
{
    std::vector<std::string> names;
    for (std::size_t col = 0; col < o.tiles.col_starts.size(); ++col)
        names.push_back(expand_template(
            o.req->output, place_of(o.tiles, std::int64_t(band), std::int64_t(col), o.image)));
    for (const std::string& name : names)
        pm_check_output_target(name);
    return names;
}

cut_grid tile_cut_grid(const tile_grid& tiles, const cut_rectangle& r, const image_info& image)
{
    cut_grid g;
    for (std::int64_t x : tiles.col_starts)
        g.columns.push_back(plan_columns(x, tile_end(x, r.last_col, tiles.size.width, tiles.pad),
                                         r.first_col, r.last_col, image.cols));
    for (std::int64_t y : tiles.row_starts)
        g.bands.push_back(plan_rows(y, tile_end(y, r.last_row, tiles.size.height, tiles.pad),
                                    r.first_row, r.last_row, image.rows));
    return g;
}

} // namespace

cut_grid plan_output(cut_output* o, const image_info& image)
{
    const cut_rectangle& r = o->rect;
    const cut_request& req = *o->req;
    if (req.to_files) {
        pm_name_output_files(req.tiled ? "tile" : "output file",
                             req.tiled ? "tiles" : "output files");
        // The standard streams, the input and the files' directory besides
        // the files.
        pm_ensure_open_files(req.tiled ? tiles_open_at_once(r.first_col, r.last_col, r.first_row,
                                                            r.last_row, req.tile, req.overlap) +
                                             5
                                       : 6);
    }
    cut_grid g;
    if (req.tiled) {
        o->tiles = make_tile_grid(r.first_col, r.last_col, r.first_row, r.last_row, req.tile,
                                  req.overlap, req.pad);
        g = tile_cut_grid(o->tiles, r, image);
    } else {
        g.columns.push_back(
            plan_columns(r.first_col, r.last_col, r.first_col, r.last_col, image.cols));
        g.bands.push_back(plan_rows(r.first_row, r.last_row, r.first_row, r.last_row, image.rows));
    }
    if (req.to_files) {
        if (req.tiled)
            check_distinct_names(req.output, o->tiles, o->image);
        check_directories(*o);
        if (req.tiled)
            checked_band_names(*o, 0);
    }
    progress_image(walk_last_row(g, image.rows) - walk_first_row(g) + 1);
    return g;
}

void open_band(cut_output* o, std::size_t band, std::vector<pm_stream*>* streams)
{
    if (!o->req->to_files) {
        streams->assign(1, pm_stdout());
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

void finish_band(cut_output* o, std::size_t, std::vector<pm_stream*>* streams)
{
    if (o->req->to_files)
        for (pm_stream* s : *streams)
            pm_finish_file(s);
    streams->clear();
}

void note_rows_done(cut_output*, std::int64_t done)
{
    progress_update(done, pm_files_finished());
}
