#include "cli_cases.h"

namespace test {

void PrintTo(const Cli_case& c, std::ostream* os) {
    *os << c.name;
}

std::string case_name(const ::testing::TestParamInfo<Cli_case>& info) {
    return info.param.name;
}

Run_result run_tool(const std::string& program, const std::vector<std::string>& args,
                    const Run_options& options) {
    std::vector<std::string> argv = {program.substr(program.rfind('/') + 1)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(program, argv, options);
}

Run_result run_case(const std::string& program, const Cli_case& c, const std::string& file,
                    Run_options options) {
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(arg == "FILE" ? file : arg);
    if (c.input) {
        options.has_stdin = true;
        options.stdin_data.assign(c.input->begin(), c.input->end());
    }
    return run_tool(program, args, options);
}

void expect_case(const std::string& program, const Cli_case& c, const std::string& file,
                 const Run_options& options) {
    SCOPED_TRACE(c.name);
    const Run_result result = run_case(program, c, file, options);
    if (c.out) {
        // A line diff of a long output costs more than it tells.
        if (c.out->size() > 4096)
            EXPECT_TRUE(result.out == *c.out) << "standard output of " << result.out.size()
                                              << " bytes, " << c.out->size() << " expected";
        else
            EXPECT_EQ(result.out, *c.out);
    }
    if (c.err) {
        std::string err = *c.err;
        for (std::size_t at = 0; (at = err.find("FILE", at)) != std::string::npos;
             at += file.size())
            err.replace(at, 4, file);
        EXPECT_EQ(result.err, err);
    }
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.check) c.check(result);
}

std::function<void(const Run_result&)> err_line_with(const std::string& part) {
    return [part](const Run_result& result) {
        EXPECT_FALSE(result.err.empty());
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
        EXPECT_NE(result.err.find(part), std::string::npos) << result.err;
    };
}

void Cli_test::expect_param(const std::string& program) {
    const std::string file = path("data.rec");
    write_file(file, GetParam().file);
    expect_case(program, GetParam(), file);
}

}  // namespace test
