// Minimal pet page until the real one lands: a transparent page with a marker element.
document.body.style.margin = "0";
document.body.style.background = "transparent";
const el = document.createElement("div");
el.id = "pet-placeholder";
el.textContent = "nubo";
document.getElementById("app")?.appendChild(el);
