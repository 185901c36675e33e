/*
 * Guards the compiled-in table from several sides. Its keys are compared with a full list kept
 * here, its rows with a fresh run of the generator, a few types with the system's own database,
 * and chosen values and gaps with a short table. The checks that need the source tree, python3 or
 * the system database skip themselves where those are absent, while the others rely on nothing
 * outside the program.
 */
#include "pkg/util/fileutil/mimetable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/testutil/child.h"

namespace fileutil {
namespace {

// The table's whole key set, in byte order.
constexpr std::string_view kAllKeys = R"(
.123 .1clr .1km .3dml .3mf .3tz .726 .7z .a .a2l .aal .abc .abw .ac .ac2 .ac3 .acc .acn .acu
.adts .aep .age .ahead .aif .aion .ait .alc .ami .aml .amlx .amr .anx .apexlang .apk .apkg .apng
.appcache .apr .apxml .arrow .arrows .art .artisan .asc .ascii .asf .asice .asics .asn .aso .asp
.aspx .at3 .atc .atf .atfx .atom .atomcat .atomdeleted .atomsrv .atomsvc .atx .atxml .au .auc
.avci .avcs .avi .avif .awb .awk .axa .axv .azf .azs .azv .azw3 .b .b16 .bar .bary .bcpio .bdm
.bed .bh2 .bib .bik .bin .bmed .bmi .bmml .bmp .bmpr .boo .box .bsd .bsp .btif .c .c++ .c11amc
.c11amz .c3d .c3ex .c4g .c9r .cab .cac .car .carjson .cat .cbin .cbor .cbr .cbz .cc .ccc .ccmp
.ccxml .cdbcmsg .cdf .cdfx .cdkey .cdmia .cdmic .cdmid .cdmio .cdmiq .cdr .cdt .cdx .cdxml .cdy
.cea .cellml .cer .cgm .chm .chrt .cif .cii .cil .cjs .cl .cla .class .cld .clkk .clkp .clkt
.clkw .clkx .clojure .cls .clue .cmc .cmdf .cml .cmp .cmsc .cnd .cod .coffee .com .conf
.copyright .coswid .cpa .cpio .cpkg .cpl .cpp .cpt .cr2 .crl .crt .crtr .crw .cryptomator
.cryptonote .cs .csd .csf .csh .cshtml .csl .csml .csp .csrattrs .css .csv .csvs .ctx .cu .cub
.cuc .curl .cw .cwl .cxf .d .dae .daf .dart .davmount .dbf .dcd .dcm .dcr .dd2 .ddd .ddf .deb
.dfac .dif .diff .dii .dim .dis .dist .dit .dive .djvu .dl .dll .dls .dmg .dms .dna .doc
.docjson .docm .docx .dotm .dotx .dp .dpg .dpkg .dpx .drle .dsm .dssc .dtd .dts .dtshd .dvb .dvc
.dvi .dwd .dwf .dwg .dxf .dxp .dzr .ebuild .ecelp4800 .ecelp7470 .ecelp9600 .ecig .ecigprofile
.ecigtheme .eclass .edm .edx .efi .efif .ei6 .elm .emb .emf .eml .emm .emma .emotionml .ent
.entity .enw .eol .eot .ep .epub .erb .erf .erl .es3 .esa .esf .espass .etx .evb .evc .evw .ex
.exe .exi .exp .exr .ext .ez .ez2 .ez3 .fbs .fcdt .fch .fcs .fdf .fdt .fe_launch .fg5 .fig .finf
.fits .fla .flac .flb .fli .flo .flt .flv .flw .flx .fly .fm .fo .fpx .frm .fsc .fst .ftc .fti
.fvt .fxp .fzs .g2w .g3w .gac .gal .gan .gau .gbr .gcd .gcf .gcg .gdl .gdz .ged .gen .genozip
.geo .geojson .gex .gf .gff3 .ggb .ggs .ggt .ghf .gif .gim .gl .glb .glbin .gltf .gml .gnumeric
.go .gph .gpkg .gpt .gqf .gql .gram .graphql .grd .grv .grxml .gsheet .gsm .gtar .gtm .gtw .gv
.gxt .gz .h .h++ .hal .handlebars .hans .hbci .hbs .hdf .hdr .hdt .heic .heics .heif .heifs
.hej2 .held .hgl .hin .hpgl .hpi .hps .hpub .hqx .hs .hsj2 .hsl .hta .htc .htke .htm .html .hvd
.hvp .hvs .hwp .i2g .ica .icc .icf .ico .ics .ief .ifm .igl .igm .ign .igs .igx .iif .iii .imf
.imgcal .imi .imp .ims .imscc .info .ini .ink .inp .ins .iota .ipfix .ipk .ipns-record .irm .irp
.iso .istc .istr .itp .its .ivp .ivu .j2c .jad .jam .jar .java .jdx .jhc .jisp .jl .jls .jlt
.jmz .jng .jnlp .joda .jp2 .jpeg .jph .jpm .jpx .jrd .js .json .json-patch .jsonld .jsontd .jsx
.jt .jtd .jxl .jxr .jxra .jxrs .jxs .jxsc .jxsi .jxss .karbon .keynote .kfo .kia .kil .kin .kml
.kmz .kne .kon .koz .kpr .ksp .kt .kts .ktx .ktx2 .ktz .kwd .l .l16 .las .lasjson .lasxml .latex
.lbc .lbd .lbe .lcs .le .les .less .lgr .lha .lhs .lhzd .lhzl .lin .link66 .liquid .lisp
.list3820 .loas .loom .lostsyncxml .lostxml .lpf .lrm .lsf .lsp .lua .lvp .lwp .lxf .ly .lyx
.lzh .lzx .m .m21 .m3g .m3u .m3u8 .m4a .m4s .m4v .ma .mads .maei .mag .man .mbk .mbox .mbsdf
.mc1 .mc2 .mcd .mcif .mcm .md .mdb .mdc .mdi .mdl .mdx .me .meta4 .mets .mf4 .mfm .mft .mgp .mgz
.mhas .mid .mif .miz .mj2 .mjs .mkv .ml2 .mlp .mm .mmd .mmdb .mmf .mml .mmod .mmr .mng .moc
.modl .mods .mol .moml .moo .mop .mov .movie .mp4 .mpc .mpd .mpdd .mpeg .mpf .mpg .mpga .mph
.mpm .mpn .mpp .mpv .mpw .mpy .mqy .mrc .mrcx .ms .msa .msd .mseq .msf .msh .msi .msl .msty .mtl
.mts .multitrack .mus .musd .mvb .mvt .mwf .mxf .mxi .mxl .mxmf .mxml .mxs .mxu .n3 .nb .nbp .nc
.ndc .nds .nebul .nef .ngdat .nim .nimn .nitf .nlu .nml .nnd .nns .nnw .notebook .nq .nsf .nt
.numbers .nwc .o .oa2 .oa3 .oas .ob .obg .obgx .obj .oda .odb .odc .odf .odg .odi .odm .odp .ods
.odt .odx .oeb .oga .ogex .ogv .ogx .one .opf .or3 .orf .orq .ors .osf .osm .ota .otc .otf .otg
.oth .oti .otm .otp .ots .ott .ovl .oxlicg .oxps .oxt .oza .p .p10 .p12 .p21 .p2p .p7m .p7r .p7s
.p8 .p8e .pac .package .pages .pas .pat .paw .pbd .pbm .pcap .pcf .pcl .pcx .pdb .pdf .pdx .pem
.pfa .pfr .pgm .pgn .pgp .php .pil .pk .pki .pkipath .pl .plb .plc .plf .plj .plp .pls .pml .png
.pnm .portpkg .potm .potx .pp .ppam .ppd .ppkg .ppm .ppsm .ppsx .ppt .pptm .ppttc .pptx .prc
.preminet .prf .provn .provx .prt .prz .ps .psb .psd .psfs .psg .pskcxml .pti .ptid .ptrom .pub
.pvb .pwn .py .pya .pyc .pyox .pyv .qam .qbo .qcall .qcp .qfx .qgs .qps .qt .qtl .quox .qvd .qxd
.r .ra .rapd .rar .ras .rb .rcprofile .rd .rdf .rdf-crypt .rdp .rdz .relo .rep .rfcxml .rgb .rif
.rip .rl .rlc .rld .rlm .rms .rnc .rnd .roa .ros .rp9 .rpm .rpss .rpst .rq .rs .rsat .rsheet
.rss .rst .rtf .rusd .rxn .rxt .s14 .s3df .sac .saf .sarif .sarif-external-properties .sass .sbt
.sc .scala .scd .sci .scim .scl .scld .scm .scq .scr .scs .scsf .scss .sd .sd2 .sda .sdc .sdd
.sdkm .sdoc .sdp .sds .sdw .see .seed .sema .semd .semf .seml .senml .senml-etchc .senml-etchj
.senmlc .senmle .senmlx .sensml .sensmlc .sensmle .sensmlx .ser .sfc .sfd .sfd-hdstx .sfs .sfv
.sgf .sgif .sgl .sgml .sh .shaclc .shar .shex .shf .shp .shx .si .sic .sid .sig .sipa .sis .sit
.siv .sjpg .skp .sl .slc .sldm .sldx .sls .slt .sm .smf .smht .smil .smk .smov .smp3 .smpg .sms
.smv .smzip .soa .soc .sofa .sos .spc .spdf .spdx .spf .spl .spng .spot .spp .sppt .spq .sql
.sqlite .sr .src .sru .srx .sse .ssf .ssml .ssv .ssvc .sswf .st .stc .std .stf .sti .stif .stix
.stk .stl .stml .stp .stpx .stpxz .stpz .str .stw .sus .sv4cpio .sv4crc .svc .svg .sw .swf .swi
.swidtag .swift .sxc .sxd .sxg .sxi .sxls .sxm .sxw .t .tag .taglet .tam .tamp .tamx .tao .tap
.tar .tat .tatp .tatx .tau .tcap .tcl .tcu .td .teacher .tei .ter .tex .texinfo .tfi .tfx .tgf
.tgz .thmx .tiff .tlclient .tm .tmo .tnef .toml .torrent .tpl .tpt .tra .tree .trig .ts .tsa
.tsd .tsp .tsq .tsr .tst .tsv .tsx .ttc .ttf .ttl .ttml .tuc .tur .twd .twig .txd .txf .txt .u3d
.u8dsn .u8hdr .u8mdn .u8msg .ufdl .uis .umj .unityweb .uoml .urim .uris .usda .usdz .ustar .utz
.uva .uvf .uvh .uvi .uvm .uvp .uvs .uvt .uvu .uvv .uvx .uvz .val .vbk .vcd .vcf .vcg .vcj .vcs
.vcx .vds .vfr .vis .viv .vmd .vms .vmt .vpm .vsc .vsd .vsf .vtf .vtt .vtu .vwx .vxml .wad .wadl
.wafl .wasm .wav .wax .wbmp .wbs .wbxml .wcm .webm .webmanifest .webp .wg .wgsl .wgt .wif .wk
.wlnk .wm .wma .wmc .wmd .wmf .wml .wmlc .wmls .wmlsc .wmv .wmx .wmz .woff .woff2 .wpd .wpl .wqd
.wrl .wsc .wsdl .wspolicy .wtb .wv .wvx .wz .x3d .x3db .x3dv .x_b .x_t .xar .xav .xbd .xbm .xca
.xcf .xcos .xcs .xct .xdd .xdf .xdm .xdp .xdssc .xdw .xel .xer .xfdf .xfdl .xhtml .xif .xlam
.xlf .xlim .xls .xlsb .xlsm .xlsx .xltm .xltx .xml .xmls .xns .xo .xodp .xods .xodt .xop .xotp
.xots .xott .xpak .xpi .xpm .xpr .xps .xpw .xsf .xsl .xsm .xspf .xtel .xul .xwd .xyz .xz .yaml
.yang .yin .yme .yml .yt .zaz .zfc .zfo .zip .zir .zmm .zst .~
)";

// Splits at any whitespace, line breaks included, so the key list above can be wrapped freely and
// its leading newline adds no empty word.
std::vector<std::string> Words(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The standard output of a shell command.
std::string CommandOutput(const std::string& cmd) {
  // A command that cannot be started gives an empty string, and the exit status is dropped. A
  // caller that needs the status must have the command print it.
  std::string out;
  testutil::Child sh({"/bin/sh", "-c", cmd}, testutil::ProcessEnv());
  if (!sh.ok()) return out;
  // Closing the input first gives a command that reads it an end of file instead of a wait. The
  // output is drained before Wait, since a child blocked on a full pipe would never exit.
  sh.CloseStdin();
  sh.ReadToEnd(&out);
  sh.Wait();
  return out;
}

TEST(MimeTypeTableTest, HoldsExactlyTheKnownKeys) {
  std::vector<std::string> want = Words(kAllKeys);
  // The count guards the list itself: a key lost or added while editing it is reported here,
  // before the long comparison below.
  ASSERT_EQ(want.size(), 1243u);
  std::vector<std::string> have;
  for (const MimeTypeRow& row : MimeTypeTable()) {
    have.emplace_back(row.Ext);
    EXPECT_FALSE(row.Type.empty()) << row.Ext;
    // A type without a slash could not be a media type, so this catches rows whose columns were
    // mixed up or cut short.
    EXPECT_NE(row.Type.find('/'), std::string_view::npos) << row.Ext << " " << row.Type;
  }
  // Both sides are compared as sequences, so a missing key, an additional key and a changed order
  // all fail.
  EXPECT_EQ(have, want);
  // Goes through the binary search as well, which shows that each row can be reached by its key
  // and not just listed.
  for (const std::string& k : want) EXPECT_FALSE(LookupMimeTypeTable(k).empty()) << k;
}

// The table is what the generator makes of its input: its explicit rows and
// the system's media-types database it was generated from.
TEST(MimeTypeTableTest, IsTheGeneratorsOutputForItsInput) {
  const char* src = std::getenv("KUV_SOURCE_DIR");
  // An unset and an empty variable are treated alike, since either would make the paths below
  // start at the file system root.
  if (src == nullptr || *src == '\0') GTEST_SKIP() << "KUV_SOURCE_DIR not set";
  if (!std::filesystem::exists("/etc/mime.types") || !std::filesystem::exists("/usr/bin/python3")) {
    GTEST_SKIP() << "needs /etc/mime.types and python3";
  }
  const std::string dir = std::string(src) + "/pkg/util/fileutil";
  // The generated file names the database version it came from; another
  // version makes other rows, not a stale table.
  std::ifstream rows(dir + "/mimetable_rows.inc");
  std::string header;
  // Only the first line is needed, as it carries the version text looked for below. If the file
  // cannot be read the header stays empty, and the test skips, showing that empty header in its
  // message.
  std::getline(rows, header);
  // The single quotes keep the shell from expanding ${Version}, which is a field name for
  // dpkg-query. Where that tool is missing its complaint is discarded and the version is empty.
  const std::string installed = CommandOutput("dpkg-query -W -f='${Version}' media-types 2>/dev/null");
  // The closing parenthesis is part of the search, so a version that merely begins like the
  // installed one does not match.
  if (header.find("(media-types " + installed + ")") == std::string::npos) {
    GTEST_SKIP() << "the table comes from another media-types than " << installed << ": " << header;
  }
  // Error output is merged in and the exit status is echoed as the last line, because
  // CommandOutput returns text only. Whatever the generator prints then appears in the failure
  // message.
  const std::string out = CommandOutput("/usr/bin/python3 " + dir + "/gen_mimetable.py --check 2>&1; echo exit=$?");
  // Requires a silent run as well as status 0: a single warning line in front of "exit=0" fails
  // too.
  EXPECT_EQ(out, "exit=0\n");
}

// A handful of rows the generator takes from the database, against the
// database itself: the type of the first line whose first extension is the key.
TEST(MimeTypeTableTest, RowsWithoutAnExplicitValueFollowTheSystemDatabase) {
  std::ifstream db("/etc/mime.types");
  if (!db) GTEST_SKIP() << "no /etc/mime.types";
  std::map<std::string, std::string> firstExt;
  for (std::string line; std::getline(db, line);) {
    if (line.starts_with("#")) continue;
    std::vector<std::string> f = Words(line);
    // Lines with a type but no extension are passed over. emplace leaves an existing key alone, so
    // the first line wins, and only f[1], the first extension on the line, becomes a key. A line
    // "text/plain txt text" would add ".txt" and nothing for ".text".
    if (f.size() >= 2) firstExt.emplace("." + f[1], f[0]);
  }
  // These keys are expected to follow the database. A key whose row is set explicitly may differ
  // from it on purpose and does not belong in this list.
  for (std::string_view key : {".pdf", ".png", ".zip", ".json", ".html", ".wasm", ".7z", ".docx", ".svg", ".tar"}) {
    SCOPED_TRACE(key);
    auto it = firstExt.find(std::string(key));
    // Has to be an assertion, because the next line dereferences the iterator.
    ASSERT_NE(it, firstExt.end()) << "not in /etc/mime.types";
    EXPECT_EQ(LookupMimeTypeTable(key), it->second);
  }
}

TEST(MimeTypeTableTest, NamedValuesAndGaps) {
  struct Row {
    std::string_view ext, type;  // "" when the table must have no row
  };
  // The rows with a type pin values a reader might not expect, such as ".mkv" as "video/mp4" and
  // ".m" as "text/mips". The empty ones pin gaps: common extensions such as ".jpg" and ".mp3" have
  // no row, so a caller needs another source for them. ".TS" and "ts" fail because case and dot
  // must match exactly. The last rows test the ends of the search: "" and "." sort before the
  // first key ".123", and ".~~" sorts after the last key ".~", where the search runs off the
  // table.
  const Row kRows[] = {
      {".jpeg", "image/jpeg"},
      {".bin", "application/octet-stream"},
      {".conf", "text/plain"},
      {".pub", "text/plain"},
      {".m", "text/mips"},
      {".a", "text/vnd.a"},
      {".a2l", "application/A2L"},
      {".yaml", "application/x-yaml"},
      {".yml", "application/x-yaml"},
      {".exe", "application/vnd.microsoft.portable-executable"},
      {".dll", "application/vnd.microsoft.portable-executable"},
      {".ts", "text/typescript"},
      {".mov", "video/mp4"},
      {".mkv", "video/mp4"},
      {".jpg", ""},
      {".mp3", ""},
      {".ogg", ""},
      {".bz2", ""},
      {".log", ""},
      {".TS", ""},
      {"ts", ""},
      {"", ""},
      {".", ""},
      {".~~", ""},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.ext);
    // A missing row comes back as an empty view, which equals the "" in the table above, so hits
    // and gaps share this one comparison.
    EXPECT_EQ(LookupMimeTypeTable(r.ext), r.type);
  }
}

}  // namespace
}  // namespace fileutil
