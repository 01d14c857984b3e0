// Random images and random command lines, each checked against a small model
// of the request, its resolution, the checks, the report and the cut.
//
// BOXCARVE_PROPERTY_SEED and BOXCARVE_PROPERTY_CASES change the run; a
// failure prints the seed, the case and its command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/in_process.h"
#include "support/reference_pnm.h"
#include "support/run_tool.h"

namespace {

using value = std::optional<long long>;

// A field left at nullopt means the option was not given, which differs from a given 0 or a
// negative number.
struct model_request {
    value left, right, top, bottom, width, height;
    bool pad = false, verbose = false;
};

// As constructed this is a silent success: status 0 with nothing on either stream.
struct outcome {
    int status = 0;
    std::string out, err;
};

std::string msg(const std::string& text)
{
    return "boxcarve: " + text + "\n";
}

// Formats with a single %lld leave b unused, which printf allows: surplus arguments are evaluated
// and ignored. Output past 255 characters would be cut off by snprintf.
std::string fmt(const char* format, long long a, long long b = 0)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, format, a, b);
    return buf;
}

// One axis by the table: near edge, far edge, extent; nullopt on three values.
std::optional<std::pair<long long, long long>> resolve(value near_edge, value far_edge,
                                                       value extent, long long size)
{
    // This test comes first so that each case below can rely on at least one of the three values
    // being absent.
    if (near_edge && far_edge && extent)
        return std::nullopt;
    // A negative edge counts back from the far side: with size 10, -1 becomes 9. One that reaches
    // too far stays negative (-12 becomes -2), which leaves it for the range checks in model() to
    // report.
    auto edge = [size](long long e) { return e < 0 ? e + size : e; };
    if (!near_edge && !far_edge && !extent)
        return std::pair{0LL, size - 1};
    // An extent of 0 gives 0 through -1, an empty range that model() turns into an error rather
    // than an empty image.
    if (!near_edge && !far_edge)
        return std::pair{0LL, *extent - 1};
    if (!near_edge && !extent)
        return std::pair{0LL, edge(*far_edge)};
    // Both ends are inclusive, hence the + 1: far edge 9 with extent 4 gives 6 through 9.
    if (!near_edge)
        return std::pair{edge(*far_edge) - *extent + 1, edge(*far_edge)};
    if (!far_edge && !extent)
        return std::pair{edge(*near_edge), size - 1};
    if (!far_edge)
        return std::pair{edge(*near_edge), edge(*near_edge) + *extent - 1};
    return std::pair{edge(*near_edge), edge(*far_edge)};
}

// The first failing check decides the whole outcome, so the order here is part of what is tested.
// Both axes are resolved before either is range-checked: three row values are reported even when
// the left edge is also out of range.
outcome model(const model_request& q, const test_image& img)
{
    auto cols = resolve(q.left, q.right, q.width, img.cols);
    if (!cols)
        return {1, "",
                msg("You may not specify left, right, and width.\nChoose at most two of these.")};
    auto rows = resolve(q.top, q.bottom, q.height, img.rows);
    if (!rows)
        return {1, "",
                msg("You may not specify top, bottom, and height.\nChoose at most two of these.")};
    auto [c0, c1] = *cols;
    auto [r0, r1] = *rows;
    // Padding lifts only the bounds checks; the test for crossed edges below applies either way.
    if (!q.pad) {
        if (c0 < 0)
            return {1, "",
                    msg(fmt("You have specified a left edge (%lld) that is beyond\nthe left edge "
                            "of the image (0)",
                            c0))};
        if (c1 > img.cols - 1)
            return {1, "",
                    msg(fmt("You have specified a right edge (%lld) that is beyond\nthe right edge "
                            "of the image (%lld)",
                            c1, img.cols - 1))};
        // Reached by a width of 0 with no left edge (0 through -1), or by a right edge counted
        // back past column 0. With padding, the same zero width falls through to the crossed-edges
        // message.
        if (c1 < 0)
            return {1, "",
                    msg(fmt("You have specified a right edge (%lld) that is beyond\nthe left edge "
                            "of the image (0)",
                            c1))};
    }
    // A width of 0 at left edge 3 ends here, as 3 through 2.
    if (c0 > c1)
        return {1, "",
                msg(fmt("You have specified a left edge (%lld) that is to the right\nof the right "
                        "edge you specified (%lld)",
                        c0, c1))};
    // Rows are looked at only once the columns have passed, so a request wrong on both axes yields
    // just the column message.
    if (!q.pad) {
        if (r0 < 0)
            return {1, "",
                    msg(fmt("You have specified a top edge (%lld) that is above the top edge of "
                            "the image (0)",
                            r0))};
        if (r1 > img.rows - 1)
            return {1, "",
                    msg(fmt("You have specified a bottom edge (%lld) that is below the\nbottom "
                            "edge of the image (%lld)",
                            r1, img.rows - 1))};
        if (r1 < 0)
            return {1, "",
                    msg(fmt("You have specified a bottom edge (%lld) that is above the\ntop edge "
                            "of the image (0)",
                            r1))};
    }
    if (r0 > r1)
        return {1, "",
                msg(fmt("You have specified a top edge (%lld) that is below\nthe bottom edge you "
                        "specified (%lld)",
                        r0, r1))};
    outcome o;
    // The report belongs to successful cuts alone, as every error has returned by now. The second
    // message is joined from two fmt calls because fmt takes at most two numbers.
    if (q.verbose)
        o.err = msg(fmt("Image goes from Row 0, Column 0 through Row %lld, Column %lld",
                        img.rows - 1, img.cols - 1)) +
                msg(fmt("Cutting from Row %lld, Column %lld", r0, c0) +
                    fmt(" through Row %lld Column %lld", r1, c1));
    o.out = encode(crop_reference(img, c0, c1, r0, r1));
    return o;
}

// All draws come from one engine, so adding, removing or reordering a draw changes every later
// case for a given seed.
struct generator {
    std::mt19937_64 rng;
    long long between(long long lo, long long hi)
    {
        // Both ends are included: between(-3, 3) takes the remainder by 7 and adds -3. hi must not
        // be below lo; hi == lo - 1 would divide by zero.
        return lo + static_cast<long long>(rng() % std::uint64_t(hi - lo + 1));
    }
    bool chance(int percent) { return between(1, 100) <= percent; }

    test_image image()
    {
        const char magic = "123456"[between(0, 5)];
        const int cols = chance(20) ? 1 : int(between(1, chance(10) ? 80 : 20));
        const int rows = chance(20) ? 1 : int(between(1, 8));
        // 255 and 256 lie on either side of the step from one byte to two per sample in the raw
        // formats.
        const std::uint32_t maxvals[] = {1, 2, 255, 256, 65535, std::uint32_t(between(1, 65535))};
        return pattern_image(magic, cols, rows, maxvals[between(0, 5)], std::uint32_t(rng()));
    }

    // A trailing '=' tells option_with to put the value into the same argument.
    std::string option(const char* name)
    {
        switch (between(0, 2)) {
        case 0:
            return std::string("-") + name;
        case 1:
            return std::string("--") + name;
        default:
            return std::string("-") + name + "=";
        }
    }

    // "-name value" in one of its spellings.
    std::vector<std::string> option_with(const char* name, long long v)
    {
        std::string o = option(name);
        if (o.back() == '=')
            return {o + std::to_string(v)};
        return {o, std::to_string(v)};
    }
};

TEST(Property, RandomCutsMatchTheModel)
{
    const char* seed_text = std::getenv("BOXCARVE_PROPERTY_SEED");
    const char* cases_text = std::getenv("BOXCARVE_PROPERTY_CASES");
    const std::uint64_t seed = seed_text ? std::strtoull(seed_text, nullptr, 10) : 20261218;
    const int cases = cases_text ? std::atoi(cases_text) : 2000;
    generator g{std::mt19937_64(seed)};

    for (int i = 0; i < cases; ++i) {
        test_image img = g.image();
        // Wide enough for edges to fall outside the image on both sides, even after a negative one
        // has the size added: a 20x8 image gives 43, and -43 resolves to column -23.
        const long long span = 2 * std::max(img.cols, img.rows) + 3;
        model_request q;
        std::vector<std::vector<std::string>> options;
        bool positional = g.chance(30);
        // Some positional cases carry named options too, to check that the positional values
        // replace them.
        if (!positional || g.chance(30)) {
            const char* names[] = {"left", "right", "top", "bottom", "width", "height"};
            value* fields[] = {&q.left, &q.right, &q.top, &q.bottom, &q.width, &q.height};
            for (int k = 0; k < 6; ++k) {
                if (!g.chance(35))
                    continue;
                // The last two names are the extents. They are mostly drawn from 0 up, with a
                // lower bound of -2 in about one draw in twenty to reach the negative-value
                // errors.
                bool extent = k >= 4;
                *fields[k] =
                    extent ? g.between(g.chance(5) ? -2 : 0, span) : g.between(-span, span);
                options.push_back(g.option_with(names[k], **fields[k]));
            }
        }
        if (g.chance(50)) {
            options.push_back({g.chance(50) ? "-pad" : "--pad"});
            q.pad = true;
        }
        if (g.chance(20)) {
            options.push_back({"-verbose"});
            q.verbose = true;
        }
        // Whole options are shuffled, not single arguments, so a name and its separate value stay
        // together.
        std::shuffle(options.begin(), options.end(), g.rng);
        std::vector<std::string> args;
        for (const auto& o : options)
            args.insert(args.end(), o.begin(), o.end());

        outcome expected;
        // Taken before the positional numbers overwrite q.width and q.height: a negative named
        // extent is an error even when positional values would replace it.
        bool negative_option = (q.width && *q.width < 0) || (q.height && *q.height < 0);
        if (q.width && *q.width < 0)
            expected = {1, "", msg("-width may not be negative.")};
        else if (q.height && *q.height < 0)
            expected = {1, "", msg("-height may not be negative.")};
        if (positional) {
            long long n[4] = {g.between(-span, span), g.between(-span, span),
                              g.between(-span, span), g.between(-span, span)};
            for (long long v : n)
                args.push_back(std::to_string(v));
            q.left = n[0];
            q.top = n[1];
            // A positional size of 0 or less names the far edge instead, one less than the number.
            // In a 10-column image, 0 becomes right edge -1, the last column, and -3 becomes -4,
            // column 6, leaving off three columns.
            q.width = n[2] > 0 ? value(n[2]) : std::nullopt;
            q.right = n[2] > 0 ? std::nullopt : value(n[2] - 1);
            q.height = n[3] > 0 ? value(n[3]) : std::nullopt;
            q.bottom = n[3] > 0 ? std::nullopt : value(n[3] - 1);
        }
        if (!negative_option)
            expected = model(q, img);

        bool named = g.chance(50);
        std::string bytes = encode(img);
        // A new name for each case: a file system may flush a file that is
        // emptied and written again.
        if (named)
            args.push_back(scratch_file("property-" + std::to_string(i) + ".pnm", bytes));
        // Every case is cut in this process; every 250th runs the binary as
        // well.
        for (bool binary : {false, true}) {
            // Starting the binary is kept to cases 0, 250, 500 and so on, eight in a default run,
            // and is held to the same expectation.
            if (binary && i % 250 != 0)
                continue;
            const char* road = binary ? "the binary" : "in process";
            run_result r = binary ? (named ? run_boxcarve(args) : run_with_input(args, bytes))
                                  : cut_with_input(args, named ? "" : bytes);
            // Status is compared first and prints the error text, which usually explains a
            // mismatch. ASSERT ends the test, so the case printed is the first that failed.
            ASSERT_EQ(r.status, expected.status)
                << "seed " << seed << " case " << i << " (" << road << "): " << command_line(args)
                << "\n"
                << r.err;
            ASSERT_EQ(r.err, expected.err)
                << "seed " << seed << " case " << i << " (" << road << "): " << command_line(args);
            ASSERT_EQ(r.out, expected.out)
                << "seed " << seed << " case " << i << " (" << road << "): " << command_line(args)
                << " on P" << img.magic << " " << img.cols << "x" << img.rows;
        }
    }
}

} // namespace
