// orvex: the host stack's command-line tool. It drives the stack through
// the host API only, over a serial port, TCP, a pseudo-terminal or the
// standard streams, and plays the device as well.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>

#include "endpoint/files.h"
#include "endpoint/report.h"
#include "orvex/verbs.h"

using namespace orvex::tool;

int main(int argc_given, char** argv_given)
{
    utf8_arguments arguments(argc_given, argv_given);
    const int argc = arguments.argc();
    char** argv = arguments.argv();
    set_binary_stdio();
    CLI::App app("orvex: send, receive and simulate over an Orvex link", "orvex");
    app.require_subcommand(1);
    // One syntax on every platform: "/path" is a path, never an option.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string("orvex ") + ORVEX_VERSION, "the project's version");
    app.footer("Addresses: serial:PATH?baud=N[&rtscts=1], tcp:HOST:PORT, tcp-listen:[HOST:]PORT, pty, stdio\n"
               "(quote a serial address for the shell: 'serial:/dev/ttyUSB0?baud=921600&rtscts=1')\n"
               "Exit codes: 0 done, 1 failed, 64 usage, 65 bad data, 69 peer unavailable or not answering,\n"
               "74 transport I/O error, 130 interrupted. Each verb has --help; the README lists the --json keys.");
    const std::vector<verb_entry> verbs = {
        add_send_verb(app), add_listen_verb(app), add_sim_verb(app), add_demo_verb(app), add_bench_verb(app), add_decode_verb(app),
        add_demo_device_verb(app),
    };

    // CLI11 would take an unknown verb for a stray argument.
    if (argc < 2) {
        std::fprintf(stderr, "orvex: a verb is required (send, listen, sim, demo, bench, decode; see --help)\n");
        return EXIT_USAGE;
    }
    const auto known = [&](const char* name) {
        for (const verb_entry& v : verbs)
            if (v.app->get_name() == name)
                return true;
        return false;
    };
    if (argv[1][0] != '-' && !known(argv[1])) {
        std::fprintf(stderr, "orvex: unknown verb '%s' (send, listen, sim, demo, bench, decode; see --help)\n", argv[1]);
        return EXIT_USAGE;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return EXIT_OK;
    } catch (const CLI::CallForAllHelp&) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return EXIT_OK;
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            std::cout << e.what() << "\n";
            return EXIT_OK;
        }
        std::fprintf(stderr, "orvex: %s\n", e.what());
        return EXIT_USAGE;
    }

    end_on_interrupt();
    for (const verb_entry& verb : verbs) {
        if (!verb.app->parsed())
            continue;
        try {
            const int code = verb.run();
            claim_ending();
            return code;
        } catch (const verb_error& e) {
            claim_ending();
            std::fprintf(stderr, "orvex: %s\n", e.what());
            return e.code();
        } catch (const transport_error& e) {
            claim_ending();
            std::fprintf(stderr, "orvex: %s\n", e.what());
            return exit_code_of(e.kind());
        } catch (const CLI::ValidationError& e) {
            claim_ending();
            std::fprintf(stderr, "orvex: %s\n", e.what());
            return EXIT_USAGE;
        }
    }
    return EXIT_USAGE;
}
