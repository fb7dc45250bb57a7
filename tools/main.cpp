// tonvela: a command-line host of the Tonvela library, and a reference for integrators.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"

namespace {

const char kUsage[] =
    "Usage: tonvela COMMAND [ARGUMENTS] [--flags CI,CO,DI,DO]\n"
    "\n"
    "Drives the audio of a USB telephone handset (\"" TV_HANDSET_NAME
    "\") through the Tonvela library.\n"
    "\n"
    "Commands:\n"
    "  devices                         the audio devices and endpoints the library sees\n"
    "  play FILE [--seek MS] [--volume N]\n"
    "                                  play a sound file on the library's output device\n"
    "  record FILE [--seconds S] [--rate HZ] [--channels N]\n"
    "                                  record the library's input device into FILE\n"
    "  volume [PLAYBACK SESSION]       show or set the playback and session volumes\n"
    "  mic [LEVEL]                     show or set the microphone volume\n"
    "  mute [on|off]                   show or set the playback mute\n"
    "  watch                           print the library's messages until Ctrl-C\n"
    "\n"
    "Every command takes:\n"
    "  --flags CI,CO,DI,DO   set the four device-choice flags first; an empty entry keeps its\n"
    "                        flag (defaults 0,0,1,1):\n"
    "      CI  > 0: record from the computer's other device, else the handset\n"
    "      CO  > 0: play on the computer's other device, else the handset\n"
    "      DI  the system default output endpoint: 1 away from the handset, 0 to it,\n"
    "          anything else leaves it alone\n"
    "      DO  the system default input endpoint, the same way\n"
    "  -h, --help            help on the command\n"
    "\n"
    "tonvela --version prints the tool's version. Volumes run from 0 to 65535.\n"
    "\n"
    "Exit codes:\n"
    "  0   done\n"
    "  1   failed: the library or the system refused, or a volume or mute set took no effect\n"
    "  2   bad command line\n"
    "  3   the file is not readable, playable or writable\n"
    "  4   no audio server answers (or the one there does not answer), or the device\n"
    "      cannot be opened or fails\n"
    "  5   the handset is not among the audio devices\n"
    "  6   the library refused: busy with a playback or a recording\n" CLI_EXIT_STOP_HELP;

// Begin prints this after each command's own help, so those texts need not explain --flags in
// full.
const char kFlagsHelp[] =
    "\n"
    "  --flags CI,CO,DI,DO   the device-choice flags, set before anything else (see: tonvela\n"
    "                        --help); an empty entry keeps its flag\n"
    "  -h, --help            this help\n";

// The function gets the arguments after the command's name, and what it returns becomes the
// process's exit code.
struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
};

// Searched by exact name. A new command needs a row here and its lines in kUsage, which is written
// by hand.
const Command kCommands[] = {
    {"devices", cli::CommandDevices}, {"play", cli::CommandPlay}, {"record", cli::CommandRecord},
    {"volume", cli::CommandVolume},   {"mic", cli::CommandMic},   {"mute", cli::CommandMute},
    {"watch", cli::CommandWatch},
};

}  // namespace

namespace cli {
// Returns the exit code so that a caller can report and leave in one statement. With "play" the
// hint reads "Try: tonvela play --help"; with an empty command the extra space goes too and it
// reads "Try: tonvela --help".
int Usage(const std::string& command, const std::string& message) {
    Err(message);
    std::fprintf(stderr, "Try: tonvela %s%s--help\n", command.c_str(), command.empty() ? "" : " ");
    return kExitUsage;
}

// The start shared by the commands: -1 means go on, anything from 0 up is the exit code to leave
// with. Callers must test for rc >= 0, not for nonzero, because printing the help yields 0 and
// would otherwise run the command.
int Begin(const std::string& command, const char* help, const std::vector<std::string>& args,
          const std::vector<std::string>& withValue, Parsed* parsed) {
    try {
        *parsed = ParseCommandLine(args, withValue);
    } catch (const UsageError& e) {
        return Usage(command, e.message);
    }
    // Help wins over the flags: with both given, the text is printed and no flag changes.
    if (parsed->help) {
        std::fputs(help, stdout);
        std::fputs(kFlagsHelp, stdout);
        return kExitOk;
    }
    // The flags take effect before the command checks its own options, so "play --flags 1,1,,"
    // sets both and only then fails for want of a FILE. They must be set by now because the device
    // check that follows depends on which side needs the handset.
    if (parsed->hasFlags) ApplyFlags(parsed->flags);
    return -1;
}
}  // namespace cli

int main(int argc, char** argv) {
    std::vector<std::string> args = cli::Arguments(argc, argv);
    // A bare call is an error, so the usage goes to stderr with exit code 2; asked for by name,
    // the same text goes to stdout with 0.
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return cli::kExitUsage;
    }
    if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        std::fputs(kUsage, stdout);
        return cli::kExitOk;
    }
    if (args[0] == "--version" || args[0] == "-V") {
        if (args.size() > 1) return cli::Usage("", "--version takes no arguments");
        std::fputs("tonvela " TONVELA_TOOL_VERSION "\n", stdout);
        return cli::kExitOk;
    }
    for (const Command& c : kCommands) {
        if (args[0] == c.name) {
            // Installed only once a command is known and before it runs, so its signal handling is
            // in place before it opens any device.
            cli::InstallSignals();
            // Drops the command's name: "play a.wav --seek 1000" hands on "a.wav", "--seek" and
            // "1000".
            return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
        }
    }
    return cli::Usage("", "unknown command '" + args[0] + "'");
}
