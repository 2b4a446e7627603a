/*
 * Assembles a PDF in memory from numbered text objects and writes it out. make_pdf first builds
 * the list of object bodies, then joins them while noting where each starts, and ends with the
 * cross-reference table made from those positions. An object's place in the list fixes its number,
 * so references and list order have to change together.
 */
#include "support/pdf_writer.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace kovi::testing {
namespace {

// Fixed notation, because PDF numbers have no exponent form.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Page n: n bars, each a tenth of the width, spaced a tenth apart from the left.
std::string page_content(uint32_t n, const PdfSpec& layout) {
  // The white rectangle covers the page before the fill colour turns black, as later painting lies
  // on top.
  std::string content = "1 1 1 rg 0 0 " + number(layout.width_points) + " " + number(layout.height_points) + " re f\n0 0 0 rg\n";
  const double bar = layout.width_points / 20;
  for (uint32_t i = 0; i < n && i < 10; ++i) {
    // For a 72 point page a bar is 3.6 wide. The first starts at 1.8, and the tenth at 3.6 * 18.5
    // = 66.6 and ends at 70.2, inside the page; an eleventh would start beyond it.
    content += number(bar * (2 * i + 0.5)) + " " + number(layout.height_points * 0.1) + " " + number(bar) + " " +
               number(layout.height_points * 0.8) + " re f\n";
  }
  return content;
}

}  // namespace

std::string make_pdf(const PdfSpec& layout) {
  // Objects: 1 catalog, 2 page tree, then per page its page object and content stream.
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Page i is object 3 + 2i and its content 4 + 2i, so the first two pages use 3, 4 and 5, 6.
  for (uint32_t i = 0; i < layout.pages; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " +
                    std::to_string(layout.pages) + " >>");
  for (uint32_t i = 0; i < layout.pages; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + number(layout.width_points) + " " +
                      number(layout.height_points) + "] /Contents " + std::to_string(4 + 2 * i) +
                      " 0 R /Resources << >> >>");
    const std::string content = page_content(i + 1, layout);
    // The length includes the newline that ends the content, which also puts endstream on its own
    // line.
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  // The comment with bytes above 127 marks the file as binary for tools that guess.
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // Entry 0 heads the list of free objects, hence the count of one more than the objects.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char entry[24];
    // Every entry has to be exactly 20 bytes, including the space before the newline, because
    // readers find entry n by multiplication.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::filesystem::path write_pdf(const std::filesystem::path& path, const PdfSpec& layout) {
  // Binary mode keeps newlines as one byte; translating them would shift the recorded offsets.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = make_pdf(layout);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path;
}

}  // namespace kovi::testing
