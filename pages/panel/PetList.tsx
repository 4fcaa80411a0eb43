import type { PetRecord } from "../pet-client";

export interface PetListProps {
  pets: PetRecord[];
  title: string;
  emptyText?: string;
  footerLabel?: string | null;
  /** Without it the footer opens the service's adoption page. */
  onFooter?: (() => void) | null;
  openAdoptionPage: () => void;
  onSelect: (pet: PetRecord) => void;
}

function PetPicture({ pet }: { pet: PetRecord }) {
  const icon = pet.appearance?.icon_url;
  if (icon) return <img class="np-pet-icon" src={icon} alt={pet.name} />;
  return (
    <span class="np-pet-emoji" aria-hidden="true">
      {pet.appearance?.emoji}
    </span>
  );
}

export function PetList({
  pets,
  title,
  emptyText = "暂无可选宠物",
  footerLabel,
  onFooter,
  openAdoptionPage,
  onSelect,
}: PetListProps) {
  return (
    <div class="np-list">
      <h2 class="np-list-title">{title}</h2>
      {pets.length === 0 ? (
        <div class="np-empty">{emptyText}</div>
      ) : (
        <div class="np-pets">
          {pets.map((pet, i) => (
            <button key={i} class="np-pet" onClick={() => onSelect(pet)}>
              <PetPicture pet={pet} />
              <span class="np-pet-name">{pet.name}</span>
              <span class="np-pet-type">{pet.appearance?.pet_type}</span>
            </button>
          ))}
        </div>
      )}
      {footerLabel ? (
        <button class="np-footer" onClick={() => (onFooter ? onFooter() : openAdoptionPage())}>
          {footerLabel}
        </button>
      ) : null}
    </div>
  );
}
