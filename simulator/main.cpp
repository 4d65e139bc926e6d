// voxelwater: the command-line simulator. Parses the command line, runs one
// subcommand, and turns every failure into one line on stderr and an exit code.
#include <CLI/CLI.hpp>
#include <charconv>
#include <iostream>
#include <new>

#include "simulator/builtin_scenarios.h"
#include "simulator/commands.h"
#include "simulator/printable_text.h"
#include "simulator/field_reader.h"
#include "simulator/pictures/picture_canvas.h"
#include "simulator/scenario_catalog.h"
#include "simulator/scenario_file.h"
#include "simulator/user_error.h"

namespace voxelwater::simulator {

namespace {

// The comma goes before each name but the first, so the list has no trailing separator.
std::string BuiltinNames() {
  std::string names;
  for (const BuiltinScenario& builtin : BuiltinScenarios())
    names += (names.empty() ? "" : ", ") + std::string(builtin.name);
  return names;
}

/// A whole number from _min to _max; anything else is refused with what the option
/// takes (CLI11 puts the option's name in front).
CLI::Validator WholeNumber(int64_t _min, int64_t _max) {
  std::string range = std::to_string(_min) + " to " + std::to_string(_max);
  // The lambda captures by value because the validator is stored in an option and outlives this
  // call.
  return CLI::Validator(
      [_min, _max, range](std::string& _value) -> std::string {
        int64_t number = 0;
        const char* end = _value.data() + _value.size();
        // from_chars accepts no leading space or plus sign and reports overflow as an error.
        // Comparing stop with end refuses trailing text: "12x" parses as 12 but stops at the x.
        auto [stop, error] = std::from_chars(_value.data(), end, number);
        if (error == std::errc() && stop == end && _min <= number && number <= _max) return "";
        // CLI11 takes a non-empty result as the error message and the empty string above as
        // acceptance.
        return "takes a whole number from " + range + ", not '" + Printable(_value) + "'";
      },
      "INT in " + range);
}

/// One line: what is wrong, and where to read how it is done.
std::string OneLineFailure(const CLI::App* _app, const CLI::Error& _error) {
  // CLI11 messages can span several lines; the newlines become spaces to keep the failure on one.
  std::string message = _error.what();
  std::replace(message.begin(), message.end(), '\n', ' ');
  // Without a filter this returns the subcommands that were parsed. A bad option after run
  // therefore points to 'voxelwater run --help', and a failure before any subcommand points to
  // 'voxelwater --help'.
  std::vector<CLI::App*> chosen = _app->get_subcommands();
  std::string command = chosen.empty() ? "voxelwater" : "voxelwater " + chosen.front()->get_name();
  return command + ": " + message + "; see '" + command + " --help'\n";
}

/// The program's command line: every subcommand and its options.
class CommandLine {
 public:
  // Registers the options before Execute parses. CLI11 keeps references to the members bound here,
  // so this object must not be moved or copied between the two.
  CommandLine() : app("voxelwater: chunked voxel water, simulated on the command line", "voxelwater") {
    app.set_version_flag("--version", "voxelwater 0.1.0");
    // Exactly one subcommand must be given; Execute relies on this when it picks the command to
    // run.
    app.require_subcommand(1);
    app.failure_message(OneLineFailure);
    AddRun();
    AddRender();
    AddView();
    AddScenarios();
  }

  int Execute(int _argc, char** _argv) {
    // Handled before parsing, since the required subcommand would turn an empty command line into
    // an error.
    if (_argc <= 1) {
      std::cout << app.help();
      return 0;
    }
    std::string first = _argv[1];
    // With a filter, get_subcommands searches the registered subcommands instead of the parsed
    // ones, so it can be used before parse.
    auto named = [&first](CLI::App* _subcommand) { return _subcommand->get_name() == first; };
    // Catches a mistyped command early to list the choices: 'voxelwater rnu' ends here with
    // ExitUsage. Words that begin with a dash go on to CLI11, which handles --help and --version.
    if (!first.starts_with('-') && app.get_subcommands(named).empty()) {
      std::cerr << "voxelwater: unknown command '" << first
                << "'; choose run, render, view or scenarios (see 'voxelwater --help')\n";
      return ExitUsage;
    }
    try {
      app.parse(_argc, _argv);
    } catch (const CLI::ParseError& error) {
      // CLI11 also throws for --help and --version, and exit prints their text and returns 0. Its
      // various non-zero codes are folded into ExitUsage, so they cannot be mistaken for this
      // program's other exit codes.
      return app.exit(error) == 0 ? 0 : ExitUsage;
    }
    if (run->parsed()) {
      // The optional is filled only when --steps was typed, so RunCommand can tell an absent
      // option from a number.
      if (stepsOption->count() > 0) runOptions.steps = steps;
      return RunCommand(runOptions);
    }
    if (view->parsed()) return ViewCommand(viewOptions);
    if (render->parsed()) {
      // As with --steps, an absent option must stay empty: 0 is a valid plane, so it cannot stand
      // for "not given".
      if (sectionXOption->count() > 0) renderOptions.sectionX = sectionX;
      if (sectionZOption->count() > 0) renderOptions.sectionZ = sectionZ;
      return RenderCommand(renderOptions);
    }
    // One subcommand was parsed and it was none of the three above, so it is scenarios.
    return ScenariosCommand(scenarioName);
  }

 private:
  void AddRun() {
    run = app.add_subcommand("run", "Simulate a scenario, show progress, draw pictures, print a summary");
    run->add_option("SCENARIO", runOptions.scenario,
                    "A built-in scenario (" + BuiltinNames() + ") or a scenario .toml file; default " +
                        std::string(DefaultScenarioName()))
        ->type_name("NAME|FILE");
    // The pointer is kept for the exclusion below and for the count in Execute.
    stepsOption = run->add_option("--steps", steps, "Steps to run; default: the scenario's own")
                      ->check(WholeNumber(1, MaxSteps))
                      ->type_name("N");
    // The exclusion works both ways in CLI11, so --steps and --until-settled are refused together
    // in either order.
    CLI::Option* settle =
        run->add_flag("--until-settled", runOptions.untilSettled, "Run until no chunk is active, or --max-steps")
            ->excludes(stepsOption);
    // Refused without --until-settled, as it would otherwise have no effect on the run.
    run->add_option("--max-steps", runOptions.maxSteps, "The most steps --until-settled runs")
        ->check(WholeNumber(1, MaxSteps))
        ->type_name("N")
        ->needs(settle)
        ->capture_default_str();
    // The check applies to typed values, not to the default. The member's 0, meaning one per
    // hardware thread, therefore stands when the option is absent, while a typed --threads 0 is
    // refused.
    run->add_option("--threads", runOptions.threads, "Engine worker threads; default: one per hardware thread")
        ->check(WholeNumber(1, 256))
        ->type_name("N");
    // Names outside this list stop here; BuildIndex would silently treat them as auto.
    run->add_option("--build", runOptions.build, "Processor build of the water code")
        ->check(CLI::IsMember({"auto", "baseline", "wide"}))
        ->type_name("NAME")
        ->capture_default_str();
    // The pointer lets --every and --animate below require a folder to write into.
    CLI::Option* out = run->add_option("--out", runOptions.out,
                                       "Folder for the pictures (top.png, section.png, chart.png); created if missing")
                           ->type_name("DIR");
    // The default 0, pictures only at the end, lies outside the checked range and is reached by
    // leaving the option out.
    run->add_option("--every", runOptions.every,
                    "Also draw the world every K steps, as top-NNNNNN.png and section-NNNNNN.png (needs --out); "
                    "with --animate, the steps between frames")
        ->check(WholeNumber(1, MaxSteps))
        ->type_name("K")
        ->needs(out);
    run->add_flag("--animate", runOptions.animate,
                  "Also write top.webp and section.webp, animations of the run at 10 frames a second, the last "
                  "held 1.5 s; a frame every --every steps, or about 60 frames over the scenario's steps (needs --out)")
        ->needs(out);
    run->add_option("--load", runOptions.load,
                    "Go on from a world saved with --save: its steps, rain and chart continue; a named scenario "
                    "gives the steps, the rain and the section instead, and must fit the world")
        ->type_name("FILE");
    run->add_option("--save", runOptions.save,
                    "Save the world at the end to this regular file, written beside it and renamed over it; a "
                    "symbolic link is followed and the file it points to replaced; folders, devices and other "
                    "special files are refused")
        ->type_name("FILE");
    run->footer(
        "Examples:\n"
        "  voxelwater run --out out/dam-break          the default scenario, pictures in out/dam-break\n"
        "  voxelwater run maze --steps 50 --json       a built-in scenario, summary for scripts\n"
        "  voxelwater run my.toml --until-settled      your own scenario file, until the water rests\n"
        "  voxelwater run flood --threads 4 --quiet    the benchmark world on four workers\n"
        "  voxelwater run maze --animate --out maze    the water winding round the maze, in maze/top.webp\n"
        "Exit codes: 0 done, 1 refused input or a result not written (the summary comes first), 2 bad command\n"
        "line, 3 water not conserved, 4 a step failed, 5 --until-settled reached --max-steps unsettled,\n"
        "128 + N stopped by signal N: 130 Ctrl-C, 143 SIGTERM, 129 SIGHUP (the first ends the run after its step,\n"
        "with its pictures, save and summary; a second stops at once, once the file being written is whole).");
    run->add_flag("--json", runOptions.json, "Print the summary as one JSON object");
    run->add_flag("--quiet", runOptions.quiet, "No progress bar");
  }

  void AddRender() {
    render = app.add_subcommand("render", "Draw the pictures of a saved world");
    render->add_option("FILE", renderOptions.worldFile, "A world file written by 'voxelwater run --save'")
        ->required()
        ->type_name("FILE");
    render->add_option("--out", renderOptions.out, "Folder for top.png and section.png; created if missing")
        ->required()
        ->type_name("DIR");
    // The bounds are those of int32_t, so a number that passes the check always fits sectionX. The
    // check itself works in 64 bits and can refuse one just past them, such as 2147483648.
    sectionXOption =
        render->add_option("--section-x", sectionX, "Cross-section through the plane x = N")
            ->check(WholeNumber(INT32_MIN, INT32_MAX))
            ->type_name("N");
    // Must be added after --section-x, whose pointer the exclusion needs; a picture takes one
    // plane or the other.
    sectionZOption =
        render->add_option("--section-z", sectionZ, "Cross-section through the plane z = N; default: the middle")
            ->check(WholeNumber(INT32_MIN, INT32_MAX))
            ->excludes(sectionXOption)
            ->type_name("N");
  }

  void AddView() {
    view = app.add_subcommand("view", "Watch and change a running world in the browser");
    // Kept so that --load can exclude it: a world starts from a scenario or from a saved file, not
    // both.
    CLI::Option* scenario =
        view->add_option("SCENARIO", viewOptions.scenario,
                         "A built-in scenario or a scenario .toml file; default " + std::string(DefaultScenarioName()))
            ->type_name("NAME|FILE");
    view->add_option("--load", viewOptions.load, "Start from a world saved with 'voxelwater run --save'")
        ->type_name("FILE")
        ->excludes(scenario);
    view->add_option("--port", viewOptions.port, "Port to serve the page on; 0 picks a free one")
        ->check(WholeNumber(0, 65535))
        ->type_name("N")
        ->capture_default_str();
    view->add_option("--host", viewOptions.host, "Address to listen on; others than 127.0.0.1 let other machines in")
        ->type_name("ADDRESS")
        ->capture_default_str();
    // A vector option would otherwise take every word that follows it, a SCENARIO included. With
    // one value per use and take_all, --allow-host a --allow-host b gives both names.
    view->add_option("--allow-host", viewOptions.allowedHosts,
                     "A name the page may be opened by besides 127.0.0.1, localhost and the --host address; repeatable")
        ->type_name("NAME")
        ->expected(1)
        ->take_all();
    view->add_option("--threads", viewOptions.threads, "Engine worker threads; default: one per hardware thread")
        ->check(WholeNumber(1, 256))
        ->type_name("N");
    view->add_option("--build", viewOptions.build, "Processor build of the water code")
        ->check(CLI::IsMember({"auto", "baseline", "wide"}))
        ->type_name("NAME")
        ->capture_default_str();
    view->footer(
        "Examples:\n"
        "  voxelwater view                     the default scenario at http://127.0.0.1:8080/\n"
        "  voxelwater view flood --port 9000   the benchmark world on another port\n"
        "  voxelwater view --load my.world     a saved world");
  }

  void AddScenarios() {
    // The pointer stays local because Execute reaches this command as the remaining case.
    CLI::App* scenarios = app.add_subcommand("scenarios", "List the built-in scenarios, or print one's file");
    // Left out, the name stays empty, which asks ScenariosCommand for the list.
    scenarios->add_option("NAME", scenarioName, "Print this scenario's TOML, a starting point for your own");
  }

  CLI::App app;
  // The subcommand and option pointers here are owned by app and stay valid as long as it does.
  CLI::App* run = nullptr;
  CLI::App* render = nullptr;
  CLI::App* view = nullptr;
  // The members' own initial values are the option defaults. They are set before the constructor's
  // body runs, so capture_default_str shows the real ones in the help.
  RunOptions runOptions;
  ViewOptions viewOptions;
  RenderOptions renderOptions;
  std::string scenarioName;
  // A plain landing place for the parsed number; Execute copies it into runOptions when the option
  // was given.
  int64_t steps = 0;
  CLI::Option* stepsOption = nullptr;
  int32_t sectionX = 0;
  int32_t sectionZ = 0;
  CLI::Option* sectionXOption = nullptr;
  CLI::Option* sectionZOption = nullptr;
};

}  // namespace

}  // namespace voxelwater::simulator

int main(int _argc, char** _argv) {
  // Stays in force when Execute throws, so the catch blocks only have to print.
  int code = voxelwater::simulator::ExitUserError;
  try {
    // The temporary lives until Execute returns, so the bound options last through the whole
    // command.
    code = voxelwater::simulator::CommandLine().Execute(_argc, _argv);
  } catch (const voxelwater::simulator::UserError& error) {
    std::cerr << "voxelwater: " << voxelwater::simulator::PrintableText(error.what()) << '\n';
  } catch (const std::bad_alloc& error) {
    // What the memory estimate did not foresee, while building or stepping.
    std::cerr << "voxelwater: out of memory: " << error.what() << '\n';
  } catch (const std::exception& error) {
    // Must follow the bad_alloc handler, because that type derives from std::exception and would
    // be caught here first.
    std::cerr << "voxelwater: unexpected failure: " << voxelwater::simulator::PrintableText(error.what()) << '\n';
  }
  // Reached after success and after a reported failure alike, when the CommandLine object is
  // already gone.
  voxelwater::simulator::ReleaseFontCaches();
  return code;
}
