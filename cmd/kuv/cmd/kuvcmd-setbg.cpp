// The background command: sets, changes or clears the background of a tab
// (or of the object that --block names).

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"

namespace cmd {
namespace {

double setBgOpacity = 0.5;
bool setBgTile = false;
bool setBgCenter = false;
std::string setBgSize = "auto";
bool setBgClear = false;
bool setBgPrint = false;
std::string setBgBorderColor;
std::string setBgActiveBorderColor;

// The use line and the help name --scale, which is no flag (--size is).
// The argument count is checked by the run function, after the help.
cli::Command setBgCmd({
    .Use = "setbg [--opacity value] [--tile|--center] [--scale value] [--border-color color] "
           "[--active-border-color color] (image-path|\"#color\"|color-name)",
    .Short = "set background image or color for a tab",
    .Long =
        "Set a background image or color for a tab. Colors can be specified as:\n"
        "  - A quoted hex value like \"#ff0000\" (quotes required to prevent # being interpreted as a shell comment)\n"
        "  - A CSS color name like \"blue\" or \"forestgreen\"\n"
        "Or provide a path to a supported image file (jpg, png, gif, webp, or svg).\n"
        "\n"
        "You can also:\n"
        "  - Use --clear to remove the background\n"
        "  - Use --opacity without other arguments to change just the opacity\n"
        "  - Use --center for centered images without scaling (good for logos)\n"
        "  - Use --scale with --center to control image size\n"
        "  - Use --border-color to set the block frame border color\n"
        "  - Use --active-border-color to set the block frame focused border color\n"
        "  - Use --print to see the metadata without applying it",
    .PreRunE = preRunSetupRpcClient,
});

}  // namespace

void registerSetBg(cli::Command& root) {
  setBgCmd.Flags().Float64Var(&setBgOpacity, "opacity", "", 0.5, "background opacity (0.0-1.0)");
  setBgCmd.Flags().BoolVar(&setBgTile, "tile", "", false, "tile the background image");
  setBgCmd.Flags().BoolVar(&setBgCenter, "center", "", false, "center the image without scaling");
  setBgCmd.Flags().StringVar(&setBgSize, "size", "", "auto", "size for centered images (px, %, or auto)");
  setBgCmd.Flags().BoolVar(&setBgClear, "clear", "", false, "clear the background");
  setBgCmd.Flags().BoolVar(&setBgPrint, "print", "", false, "print the metadata without applying it");
  setBgCmd.Flags().StringVar(&setBgBorderColor, "border-color", "", "",
                             "block frame border color (#RRGGBB, #RRGGBBAA, or CSS color name)");
  setBgCmd.Flags().StringVar(&setBgActiveBorderColor, "active-border-color", "", "",
                             "block frame focused border color (#RRGGBB, #RRGGBBAA, or CSS color name)");
  setBgCmd.MarkFlagsMutuallyExclusive({"tile", "center"});
  root.AddCommand(setBgCmd);
}

}  // namespace cmd
