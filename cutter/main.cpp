// boxcarve: cuts a rectangle out of a PBM, PGM, PPM or PAM image.
#include "../imagelib/pnm_header.h"
#include "../imagelib/pnm_rows.h"
#include "../imagelib/rows.h"
#include "../imagelib/startup.h"
#include "../imagelib/streams.h"
#include "check_and_report.h"
#include "cut_request.h"
#include "write_cut.h"

int main(int argc, char** argv)
{
    pnm_init(&argc, argv);
    const cut_request req = read_cut_request(argc, argv);

    pm_stream* input = pm_openr(req.input_name);
    image_info image;
    pnm_readimageinit(input, &image);
    const std::vector<std::uint32_t> padding = pnm_padding_samples(image, nullptr, input->name);

    const cut_rectangle rect = resolve_rectangle(image.cols, image.rows, req.left, req.right,
                                                 req.top, req.bottom, req.width, req.height);
    if (req.pad)
        check_not_empty(rect);
    else
        check_rectangle(rect, image.cols, image.rows);
    if (req.verbose)
        report_cut(rect, image.cols, image.rows);

    cut_grid grid;
    grid.columns.push_back(
        plan_columns(rect.first_col, rect.last_col, rect.first_col, rect.last_col, image.cols));
    grid.bands.push_back(
        plan_rows(rect.first_row, rect.last_row, rect.first_row, rect.last_row, image.rows));
    cut_output output;
    write_cut(input, image, grid, padding, &output);

    pm_close(input);
    pm_close(pm_stdout());
    return 0;
}
