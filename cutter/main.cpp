// boxcarve: cuts a rectangle out of a PBM, PGM, PPM or PAM image, or out of
// every image of a stream.
#include <string>

#include "../imagelib/messages.h"
#include "../imagelib/pnm_header.h"
#include "../imagelib/pnm_rows.h"
#include "../imagelib/startup.h"
#include "../imagelib/streams.h"
#include "check_and_report.h"
#include "cut_output.h"
#include "cut_request.h"
#include "progress.h"
#include "write_cut.h"

namespace {

// Reads the header of the next image, checks and reports its rectangle and
// writes its cut. named holds the grids of the images before, whose names
// this image's must not take.
void cut_image(pm_stream* input, const cut_request& req, std::int64_t number, named_grids* named)
{
    image_info image;
    pnm_readimageinit(input, &image);
    const std::vector<std::uint32_t> padding =
        pnm_padding_samples(image, req.has_colour ? &req.colour : nullptr, input->name);

    const cut_rectangle rect = resolve_rectangle(image.cols, image.rows, req.left, req.right,
                                                 req.top, req.bottom, req.width, req.height);
    if (req.pad)
        check_not_empty(rect);
    else
        check_rectangle(rect, image.cols, image.rows);
    if (req.verbose) {
        if (req.all)
            pm_message("Cutting %s:", input->name.c_str());
        report_cut(rect, image.cols, image.rows);
    }

    // The header's claim is checked before anything is planned for it.
    check_input_size(input, image);
    const cut_grid grid =
        plan_grid(rect, image.cols, image.rows, req.tiled, req.tile, req.overlap, req.pad);
    cut_output output{
        .req = &req, .image = number, .rect = rect, .tiles = grid.tiles, .named = named};
    check_output(&output, grid);
    if (req.verbose && req.tiled)
        report_tiles(output.tiles);
    progress_start(walk_row_count(grid), req.progress, req.tiled);
    write_cut(input, image, grid, padding, &output);
    progress_finish();
}

} // namespace

int main(int argc, char** argv)
{
    pnm_init(&argc, argv);
    const cut_request req = read_cut_request(argc, argv);

    pm_stream* input = pm_openr(req.input_name);
    named_grids named;
    if (!req.all) {
        cut_image(input, req, 0, &named);
    } else {
        // Messages name the image, as "row 3 of image 2 of 'frames.ppm'".
        const std::string name = input->name;
        std::string context;
        for (std::int64_t number = 0; number == 0 || pnm_nextimage(input); ++number) {
            input->name = "image " + std::to_string(number) + " of " + name;
            context = "The run stopped at image " + std::to_string(number) + " of " + name +
                      "; the cuts of the images before it stand.";
            pm_error_context(context.c_str());
            cut_image(input, req, number, &named);
            // A later image's failure leaves this one's cut written whole.
            pm_flush(pm_stdout());
        }
        pm_error_context(nullptr);
        input->name = name;
    }

    pm_close(input);
    pm_close(pm_stdout());
    return 0;
}
