#!/usr/bin/env python3
"""Generates mimetable_rows.inc, the extension-to-MIME-type table of fileutil.

The table has a fixed key set (KEYS below). A key's value is its row in
OVERRIDES when it has one; otherwise it comes from a mime.types file: the
media type of the first line (comment lines skipped) whose first extension is
the key without its dot. A key that no line names is left out of the table
and reported on standard error.

    pkg/util/fileutil/gen_mimetable.py                 # rewrite the table
    pkg/util/fileutil/gen_mimetable.py --check         # fail if it is stale
    pkg/util/fileutil/gen_mimetable.py --mime-types F  # read F instead
"""

import argparse
import os
import subprocess
import sys

KEYS = """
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
""".split()

OVERRIDES = {
    # Programming and text formats.
    ".asp": "text/x-aspx",
    ".aspx": "text/x-aspx",
    ".awk": "text/x-awk",
    ".cc": "text/x-c++src",
    ".cjs": "text/javascript",
    ".cl": "text/x-common-lisp",
    ".clojure": "text/x-clojure",
    ".cls": "text/x-apex",
    ".conf": "text/plain",
    ".cpp": "text/x-c++src",
    ".cs": "text/x-c#src",
    ".csh": "text/x-csh",
    ".cshtml": "text/x-cshtml",
    ".dart": "text/x-dart",
    ".dll": "application/vnd.microsoft.portable-executable",
    ".elm": "text/x-elm",
    ".erb": "application/x-ruby",
    ".erl": "text/x-erlang",
    ".ex": "text/x-elixir",
    ".exe": "application/vnd.microsoft.portable-executable",
    ".ged": "text/vnd.familysearch.gedcom",
    ".gff3": "text/gff3",
    ".go": "text/x-go",
    ".gql": "application/graphql",
    ".graphql": "application/graphql",
    ".handlebars": "text/x-handlebars-template",
    ".hans": "text/vnd.hans",
    ".hbs": "text/x-handlebars-template",
    ".htm": "text/html",
    ".ini": "text/x-ini",
    ".jl": "text/x-julia",
    ".js": "text/javascript",
    ".jsx": "text/jsx",
    ".kt": "text/x-kotlin",
    ".kts": "text/x-kotlin",
    ".l": "text/x-common-lisp",
    ".less": "text/less",
    ".lisp": "text/x-common-lisp",
    ".lsp": "text/x-common-lisp",
    ".lua": "text/x-lua",
    ".m": "text/mips",
    ".mdx": "text/mdx",
    ".mjs": "text/javascript",
    ".pas": "text/x-pascal",
    ".pem": "application/x-pem-file",
    ".php": "application/x-php",
    ".pp": "text/x-pascal",
    ".pub": "text/plain",
    ".r": "text/x-r",
    ".rs": "text/x-rust",
    ".sass": "text/scss",
    ".sbt": "text/x-scala",
    ".sc": "text/x-scala",
    ".scm": "text/x-scheme",
    ".scss": "text/scss",
    ".sgml": "text/SGML",
    ".shaclc": "text/shaclc",
    ".shex": "text/shex",
    ".spdx": "text/spdx",
    ".swift": "text/swift",
    ".tcl": "text/x-tcl",
    ".toml": "application/toml",
    ".ts": "text/typescript",
    ".tsx": "text/typescript-jsx",
    ".twig": "text/x-twig",
    ".wgsl": "text/wgsl",
    ".yaml": "application/x-yaml",
    ".yml": "application/x-yaml",
    # Images, audio, video and models.
    ".apng": "image/apng",
    ".avif": "image/avif",
    ".bary": "model/vnd.bary",
    ".cld": "model/vnd.cld",
    ".dpx": "image/dpx",
    ".j2c": "image/j2c",
    ".jt": "model/JT",
    ".jxl": "image/jxl",
    ".m4a": "audio/mp4",
    ".m4v": "video/mp4",
    ".mkv": "video/mp4",
    ".mov": "video/mp4",
    ".mpg": "video/mpeg",
    ".prc": "model/prc",
    ".pyox": "model/vnd.pytha.pyox",
    ".stp": "model/step",
    ".stpx": "model/step+xml",
    ".stpxz": "model/step-xml+zip",
    ".stpz": "model/step+zip",
    ".u3d": "model/u3d",
    ".usda": "model/vnd.usda",
    ".vds": "model/vnd.sap.vds",
    ".webp": "image/webp",
    ".x3dv": "model/x3d-vrml",
    ".xcf": "image/x-xcf",
    # Other formats.
    ".1clr": "application/clr",
    ".3tz": "application/vnd.maxar.archive.3tz+zip",
    ".age": "application/vnd.age",
    ".aion": "application/vnd.veritone.aion+json",
    ".amlx": "application/automationml-amlx+zip",
    ".apexlang": "application/vnd.apexlang",
    ".arrow": "application/vnd.apache.arrow.file",
    ".arrows": "application/vnd.apache.arrow.stream",
    ".c9r": "application/vnd.cryptomator.encrypted",
    ".car": "application/vnd.ipld.car",
    ".carjson": "application/vnd.eu.kasparian.car+json",
    ".coswid": "application/swid+cbor",
    ".cryptomator": "application/vnd.cryptomator.vault",
    ".cwl": "application/cwl",
    ".dl": "application/vnd.datalog",
    ".ebuild": "application/vnd.gentoo.ebuild",
    ".eclass": "application/vnd.gentoo.eclass",
    ".exp": "application/express",
    ".fdf": "application/fdf",
    ".gdz": "application/vnd.familysearch.gedcom+zip",
    ".genozip": "application/vnd.genozip",
    ".ggs": "application/vnd.geogebra.slides",
    ".grd": "application/vnd.gentics.grd+json",
    ".hsl": "application/vnd.hsl",
    ".ipns-record": "application/vnd.ipfs.ipns-record",
    ".las": "application/vnd.las",
    ".lhzd": "application/vnd.belightsoft.lhzd+zip",
    ".lhzl": "application/vnd.belightsoft.lhzl+zip",
    ".liquid": "application/liquid",
    ".mbsdf": "application/vnd.mdl-mbsdf",
    ".mdl": "application/vnd.mdl",
    ".ml2": "application/vnd.sybyl.mol2",
    ".modl": "application/vnd.modl",
    ".nebul": "application/vnd.nebumind.line",
    ".ob": "application/vnd.1ob",
    ".oda": "application/ODA",
    ".odb": "application/vnd.oasis.opendocument.base",
    ".otm": "application/vnd.oasis.opendocument.text-master-template",
    ".p21": "application/p21",
    ".pdb": "application/vnd.palm",
    ".pil": "application/vnd.piaccess.application-licence",
    ".rlm": "application/vnd.resilient.logic",
    ".rxt": "application/vnd.medicalholodeck.recordxr",
    ".sarif": "application/sarif+json",
    ".sarif-external-properties": "application/sarif-external-properties+json",
    ".scl": "application/vnd.sycle+xml",
    ".sipa": "application/vnd.smintio.portals.archive",
    ".smf": "application/vnd.stardivision.math",
    ".wafl": "application/vnd.wasmflow.wafl",
    ".webmanifest": "application/manifest+json",
    ".xfdf": "application/xfdf",
    ".xpak": "application/vnd.gentoo.xpak",
}

HERE = os.path.dirname(os.path.abspath(__file__))
OUTPUT = os.path.join(HERE, "mimetable_rows.inc")


def check_tables():
    problems = []
    if len(KEYS) != 1243 or len(set(KEYS)) != len(KEYS):
        problems.append("expected 1243 distinct keys, have %d" % len(set(KEYS)))
    if KEYS != sorted(KEYS, key=lambda k: k.encode()):
        problems.append("keys are not in byte order")
    for k in KEYS:
        if not k.startswith(".") or "." in k[1:] or k != k.lower():
            problems.append("malformed key %r" % k)
    if len(OVERRIDES) != 145:
        problems.append("expected 145 overrides, have %d" % len(OVERRIDES))
    for k in OVERRIDES:
        if k not in KEYS:
            problems.append("override %r is not a key" % k)
    if problems:
        sys.exit("gen_mimetable: " + "; ".join(problems))


def first_extension_types(path):
    types = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#"):
                continue
            fields = line.split()
            if len(fields) < 2:
                continue
            types.setdefault("." + fields[1], fields[0])
    return types


def source_version():
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "media-types"],
                             capture_output=True, text=True, check=True)
        return "media-types " + out.stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown version"


def c_string(s):
    for ch in s:
        if ch in '"\\' or not (0x20 <= ord(ch) < 0x7F):
            sys.exit("gen_mimetable: unexpected character in %r" % s)
    return '"' + s + '"'


def render(mime_types_path):
    from_file = first_extension_types(mime_types_path)
    rows, missing = [], []
    for k in KEYS:
        value = OVERRIDES.get(k) or from_file.get(k)
        if value is None:
            missing.append(k)
        else:
            rows.append((k, value))
    out = [
        "// Generated by gen_mimetable.py from %s (%s); do not edit."
        % (mime_types_path, source_version()),
        "// %d rows in byte order of the extension." % len(rows),
    ]
    if missing:
        out.append("// Keys without a value, left out: %s." % " ".join(missing))
    for k, v in rows:
        out.append("{%s, %s}," % (c_string(k), c_string(v)))
    return "\n".join(out) + "\n", missing


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mime-types", default="/etc/mime.types")
    parser.add_argument("--output", default=OUTPUT)
    parser.add_argument("--check", action="store_true",
                        help="compare with the output file instead of writing it")
    args = parser.parse_args()
    check_tables()
    text, missing = render(args.mime_types)
    for k in missing:
        print("gen_mimetable: no value for %s, left out" % k, file=sys.stderr)
    if args.check:
        try:
            with open(args.output, encoding="utf-8") as f:
                current = f.read()
        except OSError:
            current = None
        if current != text:
            sys.exit("gen_mimetable: %s is stale; run %s" % (args.output, sys.argv[0]))
        return
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
